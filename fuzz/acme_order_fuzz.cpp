// ACME order records as the store keeps them: a record that decodes encodes
// to a text that decodes to the same record, so a restart reads back what it
// wrote, however the file was damaged before.
#include "acme/internal.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;
using namespace vantro::acme::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = DecodeOrderRecord("order1", text);
  if (!record) return 0;
  const std::string encoded = EncodeOrderRecord(record->first, record->second);
  auto again = DecodeOrderRecord("order1", encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(EncodeOrderRecord(again->first, again->second) == encoded);
  return 0;
}

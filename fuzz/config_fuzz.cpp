// The configuration file parser. The file is the operator's own, but it is
// still text from outside the program: parsing must end, never crash, and give
// the same table for the same text.
#include <algorithm>

#include "fuzz/fuzz_util.h"
#include "utils/utils.h"

using namespace vantro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // "$NAME" references copy earlier values, so a few lines of references can
  // ask for gigabytes ("B=$A$A$A$A", "C=$B$B$B$B", ...). Only the operator
  // writes this file, so that is left to them; the fuzzer keeps to texts whose
  // expansion stays small.
  if (std::count(text.begin(), text.end(), '$') > 16) return 0;

  auto first = utils::ParseConfig(text);
  auto second = utils::ParseConfig(text);
  FUZZ_CHECK(first.has_value() == second.has_value());
  if (!first) {
    FUZZ_CHECK(first.error() == second.error());
    FUZZ_CHECK(!first.error().empty());
    return 0;
  }
  FUZZ_CHECK(*first == *second);
  for (const auto& [name, value] : *first) {
    // A name ends at the first separator and never spans lines.
    FUZZ_CHECK(name.find_first_of("=:\n") == std::string::npos);
  }
  return 0;
}

// The PEM reader. Walking the blocks of a text ends; a block it finds, written out again by our
// encoder, must read back as the same label and the same bytes: what the store writes is what it
// reads.
#include "crt/crt.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Walking every block always moves forward and ends.
  for (std::string_view rest = text; utils::DecodeNextPEM(rest);) {
    FUZZ_CHECK(rest.size() < size && rest.data() + rest.size() == text.data() + size);
  }
  std::optional<crt::PemBlock> block = crt::DecodeFirstPEM(text);
  if (!block) return 0;
  // Base64 yields at most three bytes for every four characters of the text.
  FUZZ_CHECK(block->bytes.size() <= size / 4 * 3);
  FUZZ_CHECK(block->type.find('\n') == std::string::npos);

  std::string encoded = crt::EncodePEM(block->type, block->bytes);
  std::optional<crt::PemBlock> again = crt::DecodeFirstPEM(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type == block->type);
  FUZZ_CHECK(again->bytes == block->bytes);
  FUZZ_CHECK(again->headers.empty());
  FUZZ_CHECK(crt::EncodePEM(again->type, again->bytes) == encoded);
  return 0;
}

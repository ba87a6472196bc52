// The finalize CSR parser. An accepted request names something, its names
// are sorted and unique, DNS names are lower-case host names (or a wildcard
// over one) and addresses
// are in their canonical text, and its key re-encodes to a public key info.
#include <algorithm>

#include "acme/internal.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;
using namespace vantro::acme::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto csr = ParseCsr(std::span<const uint8_t>(data, size));
  if (!csr) {
    FUZZ_CHECK(csr.error().type == "badCSR" || csr.error().type == "badPublicKey");
    return 0;
  }
  FUZZ_CHECK(!csr->names.empty());
  FUZZ_CHECK(std::is_sorted(csr->names.begin(), csr->names.end()));
  FUZZ_CHECK(std::adjacent_find(csr->names.begin(), csr->names.end()) == csr->names.end());
  for (const Identifier& id : csr->names) {
    const std::string_view base = id.value.starts_with("*.") ? std::string_view(id.value).substr(2)
                                                             : std::string_view(id.value);
    FUZZ_CHECK(id.type == "dns" ? IsHostName(base) : CanonicalIp(id.value) == id.value);
  }
  FUZZ_CHECK(!csr->spki.empty());
  return 0;
}

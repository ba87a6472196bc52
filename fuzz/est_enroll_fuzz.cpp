// The EST enrollment body: base64 (white space anywhere) around a PKCS #10
// request, the same decoder reading the Basic credentials of the request.
// What decodes re-encodes to text that decodes to the same bytes, and the
// request inside goes through what enrollment does with it: the signing
// request reader, then the names each profile would take from it.
#include "api/internal.h"
#include "ca/ca.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto der = api::internal::EstDecodeBase64(text);
  if (!der) return 0;
  auto again = api::internal::EstDecodeBase64(api::internal::EstBase64(*der));
  FUZZ_CHECK(again && *again == *der);
  auto csr = ca::ReadCertRequestDER(*der);
  if (!csr) {
    FUZZ_CHECK(csr.error().kind() == ErrorKind::kInvalidInput);
    return 0;
  }
  for (const char* name : {"server", "client", "server+client", "email", "codesign"}) {
    auto profile = ca::ParseProfile(name);
    FUZZ_CHECK(profile.has_value());
    auto checked = ca::ProfileForRequest(*csr, *profile, 0, false);
    if (!checked) {
      FUZZ_CHECK(checked.error().kind() == ErrorKind::kInvalidInput ||
                 checked.error().kind() == ErrorKind::kInternal);
    }
  }
  return 0;
}

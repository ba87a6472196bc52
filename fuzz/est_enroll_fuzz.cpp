// The EST enrollment body: base64 (white space anywhere) around a PKCS #10
// request, the same decoder reading the Basic credentials of the request.
// What decodes re-encodes to text that decodes to the same bytes, and the
// request inside is read as certificate signing reads it.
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
  auto request = api::internal::EstReadRequest(*der);
  if (!request) {
    FUZZ_CHECK(request.error().kind() == ErrorKind::kInvalidInput ||
               request.error().kind() == ErrorKind::kUnavailable);
  }
  auto csr = ca::ReadCertRequestDER(*der);
  if (!csr) FUZZ_CHECK(csr.error().kind() == ErrorKind::kInvalidInput);
  return 0;
}

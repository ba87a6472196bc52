// The PKCS #10 reader of certificate signing: PEM or DER from the requester.
// Every refusal is the requester's fault (kInvalidInput), and an accepted
// request carries a key of a type the CA signs for.
#include <openssl/evp.h>

#include "ca/ca.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto csr = ca::ReadCertRequest(text);
  if (!csr) {
    FUZZ_CHECK(csr.error().kind() == ErrorKind::kInvalidInput);
    return 0;
  }
  EVP_PKEY* key = csr->publicKey.get();
  FUZZ_CHECK(key != nullptr);
  const int type = EVP_PKEY_get_base_id(key);
  const int bits = EVP_PKEY_get_bits(key);
  FUZZ_CHECK((type == EVP_PKEY_RSA && bits >= 2048 && bits <= 8192) ||
             (type == EVP_PKEY_EC && (bits == 256 || bits == 384)));
  // The DER path gives the same reading as the text path for DER input.
  if (size > 0 && data[0] == 0x30) {
    auto again = ca::ReadCertRequestDER(ca::Span(data, size));
    FUZZ_CHECK(again && again->dnsNames == csr->dnsNames && again->emails == csr->emails &&
               again->commonName == csr->commonName);
  }
  return 0;
}

// RSAPrivateKey of PKCS #1 (RFC 8017, appendix A.1.2), two-prime form:
//   SEQUENCE { version 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p }
// Written into one buffer reserved at its full size: the private numbers are
// copied once, into the result, which the caller wipes.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <array>

#include "crt/internal.h"

namespace vantro::crt {

Result<Bytes> MarshalPKCS1PrivateKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail("x509: only RSA keys have a PKCS #1 form");
  }
  static constexpr const char* kNames[] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::array<utils::BnPtr, std::size(kNames)> values;
  size_t total = 3 + 6;  // version, and the sequence header at its longest
  for (size_t i = 0; i < values.size(); ++i) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, kNames[i], &bn) != 1 || bn == nullptr) {
      ERR_clear_error();
      return Fail("x509: RSA key lacks its private or CRT parameters");
    }
    values[i].reset(bn);
    total += static_cast<size_t>(BN_num_bytes(bn)) + 1 + 6;  // pad octet, header
  }
  der::Writer w;
  w.Reserve(total);
  w.AddSequence([&](der::Writer& seq) {
    seq.AddInteger(0);
    for (const utils::BnPtr& v : values) internal::AddBigNum(seq, v.get());
  });
  return w.Take();
}

}  // namespace vantro::crt

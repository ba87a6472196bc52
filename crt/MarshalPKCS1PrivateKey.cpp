// RSAPrivateKey of PKCS #1 (RFC 8017, appendix A.1.2), two-prime form:
//   SEQUENCE { version 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p }
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

// The named parameter as a big-endian magnitude; empty when absent.
Bytes GetParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || bn == nullptr) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)) + 1);  // never empty, even for 0
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_clear_free(bn);
  return out;
}

}  // namespace

Result<Bytes> MarshalPKCS1PrivateKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail("x509: only RSA keys have a PKCS #1 form");
  }
  static constexpr const char* kNames[] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<Bytes> values;
  values.reserve(std::size(kNames));
  bool complete = true;
  size_t total = 3;
  for (const char* name : kNames) {
    values.push_back(GetParam(key, name));
    complete = complete && !values.back().empty();
    total += values.back().size() + 6;
  }
  // Sized up front so that no reallocation leaves copies of the private numbers.
  der::Writer content, out;
  content.Reserve(total);
  out.Reserve(total + 6);
  if (complete) {
    content.AddInteger(0);
    for (const Bytes& v : values) content.AddUnsignedInteger(v);
    out.AddElement(der::kSequence, content.bytes());
  }
  Bytes wipe = content.Take();
  OPENSSL_cleanse(wipe.data(), wipe.size());
  for (Bytes& v : values) OPENSSL_cleanse(v.data(), v.size());
  if (!complete) return Fail("x509: RSA key lacks its private or CRT parameters");
  return out.Take();
}

}  // namespace vantro::crt

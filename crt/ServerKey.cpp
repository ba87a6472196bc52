// Server keys: the type a request names, its generation, and its key file.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crt/internal.h"

namespace vantro::crt {
namespace {

constexpr size_t kP256Bytes = 32;

}  // namespace

Result<KeyType> ParseKeyType(std::string_view text) {
  if (text.empty() || text == "rsa2048") return KeyType::kRsa2048;
  if (text == "rsa4096") return KeyType::kRsa4096;
  if (text == "ecdsa-p256") return KeyType::kEcdsaP256;
  return Fail("keytype must be \"rsa2048\", \"rsa4096\" or \"ecdsa-p256\"",
              ErrorKind::kInvalidInput);
}

Result<PKey> GenerateKey(KeyType type) {
  switch (type) {
    case KeyType::kRsa2048:
      return GenerateRSAKey(2048);
    case KeyType::kRsa4096:
      return GenerateRSAKey(4096);
    case KeyType::kEcdsaP256:
      break;
  }
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    ERR_clear_error();
    return Fail("crypto/ecdsa: key generation failed");
  }
  return key;
}

// ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
//   parameters [0] ECParameters OPTIONAL, publicKey [1] BIT STRING OPTIONAL }
// (RFC 5915, 3), with both optional fields, as OpenSSL and others write it.
// Written in one buffer: the private scalar is never copied elsewhere.
Result<Bytes> MarshalECPrivateKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return Fail("x509: only EC keys have a SEC 1 form");
  }
  char group[64] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    return Fail("x509: only P-256 keys are written as server keys");
  }
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    ERR_clear_error();
    return Fail("x509: EC key lacks its private value");
  }
  utils::BnPtr scalar(raw);
  Bytes point(1 + 2 * kP256Bytes);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &len) != 1 ||
      len != point.size() || BN_num_bytes(scalar.get()) > static_cast<int>(kP256Bytes)) {
    ERR_clear_error();
    return Fail("x509: cannot read the EC key");
  }
  der::Writer w;
  w.Reserve(160);
  w.AddSequence([&](der::Writer& seq) {
    seq.AddInteger(1);
    // The scalar as an octet string of the curve's size (RFC 5915, 3).
    seq.AddConstructed(der::kOctetString, [&](der::Writer& octets) {
      std::span<uint8_t> s = octets.AddSpace(kP256Bytes);
      BN_bn2binpad(scalar.get(), s.data(), static_cast<int>(kP256Bytes));
    });
    seq.AddConstructed(der::ContextConstructed(0),
                       [](der::Writer& params) { params.AddOid(internal::kPrime256v1); });
    seq.AddConstructed(der::ContextConstructed(1),
                       [&](der::Writer& pub) { pub.AddBitString(point); });
  });
  return w.Take();
}

Result<KeyFileContent> MarshalServerKey(EVP_PKEY* key) {
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    auto der = MarshalECPrivateKey(key);
    if (!der) return Fail(der.error());
    return KeyFileContent{"EC PRIVATE KEY", std::move(*der)};
  }
  auto der = MarshalPKCS1PrivateKey(key);
  if (!der) return Fail(der.error());
  return KeyFileContent{"RSA PRIVATE KEY", std::move(*der)};
}

}  // namespace vantro::crt

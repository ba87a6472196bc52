// PKCS #8 PrivateKeyInfo (RFC 5208, RFC 5958), the plaintext of the root key
// file. RSA keys are written and read by our own DER code so that the bytes are
// exactly the two-prime RSAPrivateKey of RFC 8017, appendix A.1.2, and so that
// reading one costs no trip through OpenSSL's decoder machinery. The other key
// types are handed to OpenSSL's importer once we have checked the algorithm
// identifier ourselves.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crt/internal.h"

namespace vantro::crt {
namespace {

using internal::kEcPublicKey;
using internal::kEd25519;
using internal::kRsaEncryption;
using internal::kX25519;
// P-224, P-256, P-384, P-521 (RFC 5480, section 2.1.1.1).
const std::array<der::Oid, 4> kNamedCurves{{
    {1, 3, 132, 0, 33},
    internal::kPrime256v1,
    internal::kSecp384r1,
    {1, 3, 132, 0, 35},
}};

constexpr const char* kMalformed = "x509: malformed PKCS #8 private key";
constexpr const char* kMalformedRsa = "x509: malformed RSA private key";
constexpr const char* kInvalidRsa = "x509: invalid RSA private key";

using Bn = utils::BnPtr;

// The fields of a two-prime RSAPrivateKey after its version, in their order.
struct RsaKey {
  Bn n, e, d, p, q, dp, dq, qinv;
  std::array<Bn*, 8> Fields() { return {&n, &e, &d, &p, &q, &dp, &dq, &qinv}; }
};

// OpenSSL takes the CRT values as they are given, so a key whose parts do not
// belong together would sign wrongly rather than fail. Checks n = p·q,
// e·d ≡ 1 modulo p−1 and q−1, the two CRT exponents and the coefficient.
bool Consistent(RsaKey& k) {
  utils::BnCtxPtr ctx(BN_CTX_secure_new());
  Bn t(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new());
  if (!ctx || !t || !p1 || !q1) return false;
  for (Bn* f : k.Fields()) {
    if (!*f || BN_is_negative(f->get()) || BN_is_zero(f->get())) return false;
  }
  if (BN_is_one(k.p.get()) || BN_is_one(k.q.get()) || BN_is_one(k.e.get())) return false;
  if (!BN_mul(t.get(), k.p.get(), k.q.get(), ctx.get()) || BN_cmp(t.get(), k.n.get()) != 0) {
    return false;
  }
  if (!BN_sub(p1.get(), k.p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), k.q.get(), BN_value_one())) {
    return false;
  }
  for (BIGNUM* m : {p1.get(), q1.get()}) {
    if (!BN_mod_mul(t.get(), k.e.get(), k.d.get(), m, ctx.get()) || !BN_is_one(t.get())) {
      return false;
    }
  }
  if (!BN_nnmod(t.get(), k.d.get(), p1.get(), ctx.get()) || BN_cmp(t.get(), k.dp.get()) != 0) {
    return false;
  }
  if (!BN_nnmod(t.get(), k.d.get(), q1.get(), ctx.get()) || BN_cmp(t.get(), k.dq.get()) != 0) {
    return false;
  }
  if (BN_cmp(k.qinv.get(), k.p.get()) >= 0) return false;
  return BN_mod_mul(t.get(), k.qinv.get(), k.q.get(), k.p.get(), ctx.get()) && BN_is_one(t.get());
}

constexpr std::array<const char*, 8> kRsaParamNames{
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

Result<RsaKey> RsaKeyFromPKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail("x509: only RSA keys are written to the root key file");
  }
  RsaKey k;
  auto fields = k.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, kRsaParamNames[i], &bn)) {
      return Fail("x509: RSA key lacks its private parts");
    }
    fields[i]->reset(bn);
  }
  BIGNUM* third = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third)) {
    BN_clear_free(third);
    return Fail("x509: multi-prime RSA keys are not supported");
  }
  if (!Consistent(k)) return Fail(kInvalidRsa);
  return k;
}

// RSAPrivateKey (RFC 8017, appendix A.1.2), version 0 only.
Result<RsaKey> ReadRsaPrivateKey(Span der) {
  der::Reader input(der), seq;
  int64_t version = -1;
  if (!input.ReadElement(der::kSequence, &seq) || !input.ExpectEnd() || !seq.ReadInt64(&version)) {
    return Fail(kMalformedRsa);
  }
  if (version != 0) return Fail("x509: unsupported RSA private key version");
  RsaKey k;
  for (Bn* f : k.Fields()) {
    Span content;
    if (!seq.ReadIntegerBytes(&content)) return Fail(kMalformedRsa);
    if ((content[0] & 0x80) != 0) return Fail(kInvalidRsa);  // negative
    f->reset(BN_bin2bn(content.data(), static_cast<int>(content.size()), BN_secure_new()));
    if (!*f) return Fail(kMalformedRsa);
  }
  if (!seq.ExpectEnd()) return Fail(kMalformedRsa);
  if (!Consistent(k)) return Fail(kInvalidRsa);
  return k;
}

Result<PKey> ImportRsa(RsaKey& k) {
  utils::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return Fail(kInvalidRsa);
  auto fields = k.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), kRsaParamNames[i], fields[i]->get())) {
      return Fail(kInvalidRsa);
    }
  }
  // The private values came from secure BIGNUMs, so the builder puts them in
  // its secure block, which OSSL_PARAM_free clears anyway.
  utils::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  utils::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return Fail(kInvalidRsa);
  }
  return PKey(raw);
}

// Hands the exact PrivateKeyInfo element to OpenSSL and makes sure it produced
// the type our own check of the algorithm identifier expects.
Result<PKey> ImportWithOpenSSL(Span whole, int expectedType, const char* failure) {
  const unsigned char* p = whole.data();
  utils::Pkcs8InfoPtr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(whole.size())));
  if (!p8) return Fail(failure);
  PKey key(EVP_PKCS82PKEY(p8.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != expectedType) return Fail(failure);
  return key;
}

}  // namespace

Result<Bytes> MarshalPKCS8PrivateKey(EVP_PKEY* key) {
  auto k = RsaKeyFromPKey(key);
  if (!k) return Fail(k.error());
  // One buffer of the full size holds the key numbers, written in place
  // inside the OCTET STRING: no second copy to wipe.
  size_t total = 64;
  for (Bn* f : k->Fields()) total += static_cast<size_t>(BN_num_bytes(f->get())) + 1 + 6;
  der::Writer info;
  info.Reserve(total);
  info.AddSequence([&](der::Writer& seq) {
    seq.AddInteger(0);
    seq.AddSequence([&](der::Writer& alg) {
      alg.AddOid(kRsaEncryption);
      alg.AddNull();
    });
    seq.AddConstructed(der::kOctetString, [&](der::Writer& octets) {
      octets.AddSequence([&](der::Writer& rsa) {
        rsa.AddInteger(0);  // two-prime
        for (Bn* f : k->Fields()) internal::AddBigNum(rsa, f->get());
      });
    });
  });
  return info.Take();
}

Result<PKey> ParsePKCS8PrivateKey(Span der) {
  der::Reader input(der), info, algorithm;
  Span whole, privateKey;
  der::Oid oid;
  int64_t version = -1;
  if (!input.ReadElement(der::kSequence, &info, &whole)) return Fail(kMalformed);
  if (info.PeekTag() == der::kSequence) {
    // An EncryptedPrivateKeyInfo starts with its AlgorithmIdentifier where a
    // PrivateKeyInfo has its version: the usual cause is a missing password.
    return Fail("x509: the private key is encrypted and needs a password");
  }
  // Version 0 (RFC 5208) or 1 (RFC 5958); attributes and the optional public
  // key after privateKey are not needed and are left unread.
  if (!info.ReadInt64(&version) || (version != 0 && version != 1) ||
      !info.ReadElement(der::kSequence, &algorithm) || !algorithm.ReadOid(&oid) ||
      !info.ReadOctetString(&privateKey)) {
    return Fail(kMalformed);
  }
  if (oid == kRsaEncryption) {
    auto k = ReadRsaPrivateKey(privateKey);
    if (!k) return Fail(k.error());
    return ImportRsa(*k);
  }
  if (oid == kEcPublicKey) {
    der::Oid curve;
    if (!algorithm.ReadOid(&curve)) return Fail("x509: EC private key without a named curve");
    if (std::find(kNamedCurves.begin(), kNamedCurves.end(), curve) == kNamedCurves.end()) {
      return Fail("x509: unsupported elliptic curve (OID: " + der::OidToString(curve) + ")");
    }
    return ImportWithOpenSSL(whole, EVP_PKEY_EC, "x509: invalid EC private key");
  }
  // RFC 8410, section 7: the parameters are absent for both curves.
  if (oid == kEd25519) {
    if (!algorithm.Empty()) return Fail(kMalformed);
    return ImportWithOpenSSL(whole, EVP_PKEY_ED25519, "x509: invalid Ed25519 private key");
  }
  if (oid == kX25519) {
    if (!algorithm.Empty()) return Fail(kMalformed);
    return ImportWithOpenSSL(whole, EVP_PKEY_X25519, "x509: invalid X25519 private key");
  }
  return Fail("x509: unknown private key algorithm (OID: " + der::OidToString(oid) + ")");
}

}  // namespace vantro::crt

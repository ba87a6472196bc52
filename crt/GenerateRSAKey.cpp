// RSA key generation with Nettle (markedly faster than OpenSSL 3's generator on
// our targets), fed by OpenSSL's CSPRNG, then handed to OpenSSL for everything
// else. The imported key is pair-checked before anyone uses it.
#include <gmp.h>
#include <nettle/rsa.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <vector>

#include "crt/crt.h"
#include "utils/wiped.h"

namespace vantro::crt {
namespace {

constexpr unsigned long kPublicExponent = 65537;

struct RandomState {
  bool failed = false;
};

void RandomBytes(void* ctx, size_t length, uint8_t* dst) {
  auto* state = static_cast<RandomState*>(ctx);
  while (length > 0) {
    int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    if (RAND_bytes(dst, chunk) != 1) {
      // Nettle cannot be told; the key is discarded afterwards.
      state->failed = true;
      OPENSSL_cleanse(dst, length);
      return;
    }
    dst += chunk;
    length -= static_cast<size_t>(chunk);
  }
}

// Overwrites an integer's limbs before GMP frees them.
void WipeMpz(mpz_t x) {
  size_t n = mpz_size(x);
  if (n > 0) OPENSSL_cleanse(mpz_limbs_modify(x, static_cast<mp_size_t>(n)), n * sizeof(mp_limb_t));
}

struct NettleKeys {
  rsa_public_key pub;
  rsa_private_key priv;
  NettleKeys() {
    rsa_public_key_init(&pub);
    rsa_private_key_init(&priv);
  }
  NettleKeys(const NettleKeys&) = delete;
  NettleKeys& operator=(const NettleKeys&) = delete;
  ~NettleKeys() {
    for (auto* x : {priv.d, priv.p, priv.q, priv.a, priv.b, priv.c}) WipeMpz(x);
    rsa_private_key_clear(&priv);
    rsa_public_key_clear(&pub);
  }
};

using Bn = utils::BnPtr;

Bn BnFromMpz(const mpz_t x) {
  size_t len = (mpz_sizeinbase(x, 2) + 7) / 8;
  utils::Wiped buf{Bytes(len)};
  size_t written = 0;
  mpz_export(buf->data(), &written, 1, 1, 1, 0, x);
  return Bn(BN_bin2bn(buf->data(), static_cast<int>(written), nullptr));
}

std::string OpenSSLFailure(std::string_view what) {
  std::string text = "crypto/rsa: ";
  text += what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Pairwise consistency test: a signature by the private half verifies with
// the public half. Nettle's primes are provably prime, so OpenSSL's full key
// validation (which reruns primality tests on p and q and costs more than the
// generation itself) would add nothing but latency.
bool PairwiseConsistent(EVP_PKEY* key) {
  static constexpr unsigned char kMessage[] = "vantro pairwise consistency test";
  utils::MdCtxPtr sign(EVP_MD_CTX_new());
  size_t sigLen = 0;
  if (!sign || EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(sign.get(), nullptr, &sigLen, kMessage, sizeof kMessage) != 1) {
    return false;
  }
  std::vector<unsigned char> sig(sigLen);
  if (EVP_DigestSign(sign.get(), sig.data(), &sigLen, kMessage, sizeof kMessage) != 1) return false;
  utils::MdCtxPtr verify(EVP_MD_CTX_new());
  return verify && EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(verify.get(), sig.data(), sigLen, kMessage, sizeof kMessage) == 1;
}

Result<PKey> ImportIntoOpenSSL(const NettleKeys& k) {
  Bn n = BnFromMpz(k.pub.n), e = BnFromMpz(k.pub.e), d = BnFromMpz(k.priv.d),
     p = BnFromMpz(k.priv.p), q = BnFromMpz(k.priv.q), dp = BnFromMpz(k.priv.a),
     dq = BnFromMpz(k.priv.b), qinv = BnFromMpz(k.priv.c);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return Fail(OpenSSLFailure("bignum"));

  utils::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get())) {
    return Fail(OpenSSLFailure("building key parameters"));
  }
  // The private numbers are copied into the parameter block; ParamsPtr wipes them.
  utils::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  utils::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(OpenSSLFailure("importing the key"));
  }
  PKey key(raw);

  // A key that fails its own consistency test must never sign anything.
  if (!PairwiseConsistent(raw)) {
    return Fail(OpenSSLFailure("generated key failed its pairwise check"));
  }
  return key;
}

}  // namespace

Result<PKey> GenerateRSAKey(int bits) {
  if (bits < 1024) return Fail("crypto/rsa: key size too small");
  NettleKeys keys;
  mpz_set_ui(keys.pub.e, kPublicExponent);
  RandomState random;
  int ok = rsa_generate_keypair(&keys.pub, &keys.priv, &random, RandomBytes, nullptr, nullptr,
                                static_cast<unsigned>(bits), 0);
  if (random.failed) return Fail(OpenSSLFailure("random source failed"));
  if (ok != 1) return Fail("crypto/rsa: key generation failed");
  return ImportIntoOpenSSL(keys);
}

}  // namespace vantro::crt

// The root key file: PKCS #8 EncryptedPrivateKeyInfo (RFC 5958, section 3)
// with PBES2 (RFC 8018, section 6.2), PBKDF2-HMAC-SHA256 and AES-256-CBC. Every
// parameter is fixed, so apart from the salt, the IV, the ciphertext and the two
// lengths that depend on the key size, every file carries the same bytes.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crt/crt.h"
#include "crt/internal.h"
#include "utils/wiped.h"

namespace vantro::crt {
namespace {

using internal::kAes256Cbc;
using internal::kHmacWithSha256;
using internal::kPbes2;
using internal::kPbkdf2;

constexpr int kIterations = 10000;
constexpr size_t kSaltBytes = 8;
constexpr size_t kKeyBytes = 32;
constexpr size_t kBlockBytes = 16;

using utils::Wiped;

// RFC 8018, appendix B.2: always 1 to 16 bytes, each holding the count. A new
// buffer of the final size, so that no reallocation leaves a stray copy of
// the key behind.
Bytes Padded(Span m) {
  const size_t n = kBlockBytes - m.size() % kBlockBytes;
  Bytes out(m.size() + n, static_cast<uint8_t>(n));
  std::copy(m.begin(), m.end(), out.begin());
  return out;
}

Result<Bytes> EncryptAes256Cbc(Span plain, Span key, Span iv) {
  utils::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + kBlockBytes);
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return Fail("pkcs8: encryption failed");
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

Result<Bytes> EncodeRootKey(EVP_PKEY* key, std::string_view password) {
  auto m = MarshalPKCS8PrivateKey(key);
  if (!m) return Fail(m.error());
  if (password.empty()) return m;
  Wiped wipeM{*m};

  std::array<uint8_t, kSaltBytes> salt{};
  std::array<uint8_t, kBlockBytes> iv{};
  if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(iv.data(), iv.size()) != 1) {
    return Fail("pkcs8: the random source failed");
  }

  std::array<uint8_t, kKeyBytes> k{};
  Wiped wipeK{k};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        salt.size(), kIterations, EVP_sha256(), k.size(), k.data()) != 1) {
    return Fail("pkcs8: key derivation failed");
  }

  Bytes padded = Padded(*m);
  Wiped wipePadded{padded};
  auto ciphertext = EncryptAes256Cbc(padded, k, iv);
  if (!ciphertext) return Fail(ciphertext.error());

  der::Writer w;
  w.AddSequence([&](der::Writer& epki) {
    epki.AddSequence([&](der::Writer& encryptionAlgorithm) {
      encryptionAlgorithm.AddOid(kPbes2);
      encryptionAlgorithm.AddSequence([&](der::Writer& pbes2) {
        pbes2.AddSequence([&](der::Writer& kdf) {
          kdf.AddOid(kPbkdf2);
          kdf.AddSequence([&](der::Writer& params) {
            params.AddOctetString(salt);
            params.AddInteger(kIterations);
            // No keyLength: the cipher fixes it.
            params.AddSequence([&](der::Writer& prf) {
              prf.AddOid(kHmacWithSha256);
              prf.AddNull();
            });
          });
        });
        pbes2.AddSequence([&](der::Writer& scheme) {
          scheme.AddOid(kAes256Cbc);
          scheme.AddOctetString(iv);
        });
      });
    });
    epki.AddOctetString(*ciphertext);
  });
  return w.Take();
}

}  // namespace vantro::crt

// Reads the root key file: a plain PrivateKeyInfo when no password is given,
// otherwise an EncryptedPrivateKeyInfo (RFC 5958, section 3) protected with
// PBES2 (RFC 8018, section 6.2) as our own encoder and other standard tools
// write it. The checks run top to bottom in the order of the structure, the
// cipher before the key derivation function, and the first failure is the one
// reported. The plaintext's padding is never looked at: whatever follows the
// decrypted PrivateKeyInfo is ignored, so a wrong password shows only as a
// plaintext that does not parse.
//
// A key file may come from elsewhere, and every issuance decodes it again, so
// the work a file may demand is capped (see the limits below); a file over a
// limit fails instead of stalling or exhausting a small machine.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <bit>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "crt/crt.h"
#include "crt/internal.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::crt {
namespace {

using internal::AlgorithmIdentifier;
using internal::kHmacWithSha1;
using internal::kHmacWithSha256;
using internal::kPbes2;
using internal::kPbkdf2;
using internal::ReadAlgorithmIdentifier;
const der::Oid kScrypt{1, 3, 6, 1, 4, 1, 11591, 4, 11};

// Encryption schemes; each has one OCTET STRING, the IV, as its parameters.
// Key and IV lengths come from OpenSSL's cipher objects.
//
// The AES-GCM identifiers (2.16.840.1.101.3.4.1.6, .26 and .46) are left out
// on purpose and so fail as unsupported ciphers: RFC 8018 defines no GCM scheme
// for PBES2, no tool we know writes one, and decrypting GCM data as CBC would
// only ever yield garbage.
struct CipherScheme {
  der::Oid oid;
  const EVP_CIPHER* (*cipher)();
};
const std::array<CipherScheme, 4> kCipherSchemes{{
    {{1, 2, 840, 113549, 3, 7}, EVP_des_ede3_cbc},
    {{2, 16, 840, 1, 101, 3, 4, 1, 2}, EVP_aes_128_cbc},
    {{2, 16, 840, 1, 101, 3, 4, 1, 22}, EVP_aes_192_cbc},
    {internal::kAes256Cbc, EVP_aes_256_cbc},
}};

// Limits on the work a file may demand. Common tools write 2048 to 600000
// PBKDF2 iterations and scrypt with N = 16384 or 32768, r = 8, p = 1 (16 or
// 32 MiB); the caps leave room above those while bounding one decoding to
// seconds and tens of MiB on a 32-bit ARM board.
constexpr uint64_t kMaxIterations = 1'000'000;
// What OpenSSL allocates for scrypt: 128·r·(N + 2) bytes for the table V and
// 128·r·p bytes for the p lanes.
constexpr uint64_t kMaxScryptMemory = uint64_t{64} << 20;
// N·r·p counts the block mixes; OpenSSL's default parameters need 2^17.
constexpr uint64_t kMaxScryptWork = uint64_t{1} << 20;

constexpr const char* kNotPkcs5v2 = "pkcs8: only PKCS #5 v2.0 supported";
constexpr const char* kInvalidPbes2 = "pkcs8: invalid PBES2 parameters";
constexpr const char* kInvalidCipherParams = "pkcs8: invalid cipher parameters";
constexpr const char* kInvalidKdfParams = "pkcs8: invalid KDF parameters";
constexpr const char* kScryptTooLarge = "scrypt: parameters are too large";

using utils::Wiped;

// The single element of present parameters, as a reader over its content.
bool ReadParams(const AlgorithmIdentifier& alg, uint8_t tag, der::Reader* content) {
  if (!alg.hasParams) return false;
  der::Reader params(alg.params);
  return params.ReadElement(tag, content);
}

// An INTEGER from a file written elsewhere, kept as far as the limits need it:
// its sign, its value saturated at UINT64_MAX, and whether it is a power of 2.
struct Count {
  bool negative = false;
  uint64_t value = 0;
  bool powerOfTwo = false;
};

bool ReadCount(der::Reader& r, Count* out) {
  Span c;
  if (!r.ReadIntegerBytes(&c)) return false;
  *out = Count{};
  if ((c[0] & 0x80) != 0) {
    out->negative = true;
    return true;
  }
  int bits = 0;
  bool saturated = false;
  for (uint8_t b : c) {
    bits += std::popcount(b);
    if (out->value > (UINT64_MAX >> 8)) saturated = true;
    out->value = (out->value << 8) | b;
  }
  if (saturated) out->value = UINT64_MAX;
  out->powerOfTwo = bits == 1;
  return true;
}

struct Cipher {
  const EVP_CIPHER* cipher;
  Span iv;
};

Result<Cipher> LookUpCipher(const AlgorithmIdentifier& scheme) {
  const CipherScheme* found = nullptr;
  for (const auto& s : kCipherSchemes) {
    if (s.oid == scheme.oid) found = &s;
  }
  if (found == nullptr) {
    return Fail("pkcs8: unsupported cipher (OID: " + der::OidToString(scheme.oid) + ")");
  }
  Span iv;
  if (!scheme.hasParams) return Fail(kInvalidCipherParams);
  der::Reader params(scheme.params);
  if (!params.ReadOctetString(&iv)) return Fail(kInvalidCipherParams);
  const EVP_CIPHER* cipher = found->cipher();
  if (iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    return Fail("pkcs8: IV length does not match the cipher's block size");
  }
  return Cipher{cipher, iv};
}

// PBKDF2-params (RFC 8018, appendix A.2). The optional keyLength is read as
// the RFC has it, so that a prf behind it counts; its value is not needed,
// because the cipher fixes the key length and PBKDF2's first bytes do not
// depend on the length asked for.
Result<void> DerivePbkdf2(const AlgorithmIdentifier& kdf, std::string_view password,
                          std::span<uint8_t> key) {
  der::Reader params;
  Span salt;
  Count iterations, keyLength;
  if (!ReadParams(kdf, der::kSequence, &params) || !params.ReadOctetString(&salt) ||
      !ReadCount(params, &iterations) || iterations.negative || iterations.value == 0) {
    return Fail(kInvalidKdfParams);
  }
  if (params.PeekTag() == der::kInteger &&
      (!ReadCount(params, &keyLength) || keyLength.negative || keyLength.value == 0)) {
    return Fail(kInvalidKdfParams);
  }
  AlgorithmIdentifier prf;
  const bool hasPrf = params.PeekTag() == der::kSequence;
  if (hasPrf && !ReadAlgorithmIdentifier(params, &prf)) return Fail(kInvalidKdfParams);

  const EVP_MD* md = EVP_sha1();  // RFC 8018's default prf
  if (hasPrf && prf.oid == kHmacWithSha256) {
    md = EVP_sha256();
  } else if (hasPrf && prf.oid != kHmacWithSha1) {
    return Fail("pkcs8: unsupported hash function");
  }
  if (iterations.value > kMaxIterations) {
    return Fail("pkcs8: PBKDF2 iteration count exceeds the limit of " +
                std::to_string(kMaxIterations));
  }
  if (salt.size() > INT_MAX || password.size() > INT_MAX ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations.value), md,
                        static_cast<int>(key.size()), key.data()) != 1) {
    return Fail("pkcs8: key derivation failed");
  }
  return {};
}

// The bounds that RFC 7914 and OpenSSL place on N, r and p, in this order,
// then our own limits. r = 0 and p = 0 are caught before anything divides by
// them.
Result<void> CheckScrypt(const Count& n, const Count& r, const Count& p) {
  if (n.negative || n.value <= 1 || !n.powerOfTwo) {
    return Fail("scrypt: N must be > 1 and a power of 2");
  }
  if (r.negative || p.negative) return Fail(kScryptTooLarge);
  constexpr uint64_t k2p30 = uint64_t{1} << 30;
  if (r.value != 0 && p.value > (k2p30 - 1) / r.value) return Fail(kScryptTooLarge);  // r·p ≥ 2^30
  if (r.value == 0 || p.value == 0) return Fail("scrypt: r and p must be at least 1");
  if (r.value > 16777215 / p.value || r.value > 8388607 || n.value > 16777215 / r.value) {
    return Fail(kScryptTooLarge);
  }
  // From here N·r < 2^24 and r·p < 2^30, so nothing below overflows.
  if (128 * r.value * (n.value + p.value + 2) > kMaxScryptMemory) {
    return Fail("scrypt: parameters need more than the limit of " +
                std::to_string(kMaxScryptMemory >> 20) + " MiB of memory");
  }
  if (n.value * r.value * p.value > kMaxScryptWork) {
    return Fail("scrypt: parameters need more work than the limit N*r*p <= " +
                std::to_string(kMaxScryptWork));
  }
  return {};
}

// scrypt-params (RFC 7914, section 7.1); a keyLength behind p is ignored.
Result<void> DeriveScrypt(const AlgorithmIdentifier& kdf, std::string_view password,
                          std::span<uint8_t> key) {
  der::Reader params;
  Span salt;
  Count n, r, p;
  if (!ReadParams(kdf, der::kSequence, &params) || !params.ReadOctetString(&salt) ||
      !ReadCount(params, &n) || !ReadCount(params, &r) || !ReadCount(params, &p)) {
    return Fail(kInvalidKdfParams);
  }
  if (auto ok = CheckScrypt(n, r, p); !ok) return ok;
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n.value, r.value,
                     p.value, kMaxScryptMemory, key.data(), key.size()) != 1) {
    return Fail("scrypt: key derivation failed");
  }
  return {};
}

Result<void> DeriveKey(const AlgorithmIdentifier& kdf, std::string_view password,
                       std::span<uint8_t> key) {
  if (kdf.oid == kPbkdf2) return DerivePbkdf2(kdf, password, key);
  if (kdf.oid == kScrypt) return DeriveScrypt(kdf, password, key);
  return Fail("pkcs8: unsupported KDF (OID: " + der::OidToString(kdf.oid) + ")");
}

// CBC without removing any padding; out has the ciphertext's size.
Result<void> DecryptCbc(const Cipher& c, Span key, Span ciphertext, std::span<uint8_t> out) {
  const auto block = static_cast<size_t>(EVP_CIPHER_get_block_size(c.cipher));
  if (ciphertext.empty() || ciphertext.size() % block != 0 || ciphertext.size() > INT_MAX) {
    return Fail("pkcs8: encrypted data is not a whole number of cipher blocks");
  }
  utils::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c.cipher, nullptr, key.data(), c.iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return Fail("pkcs8: decryption failed");
  }
  return {};
}

}  // namespace

Result<PKey> DecodeRootKey(Span der, std::string_view password) {
  if (password.empty()) return ParsePKCS8PrivateKey(der);

  // EncryptedPrivateKeyInfo; bytes after it are ignored.
  der::Reader input(der), info;
  AlgorithmIdentifier encryption;
  Span encryptedData;
  if (!input.ReadElement(der::kSequence, &info) || !ReadAlgorithmIdentifier(info, &encryption) ||
      !info.ReadOctetString(&encryptedData)) {
    return Fail(kNotPkcs5v2);
  }
  if (encryption.oid != kPbes2) return Fail("pkcs8: only PBES2 supported");

  // PBES2-params: keyDerivationFunc, then encryptionScheme.
  der::Reader pbes2;
  AlgorithmIdentifier kdf, scheme;
  if (!ReadParams(encryption, der::kSequence, &pbes2) || !ReadAlgorithmIdentifier(pbes2, &kdf) ||
      !ReadAlgorithmIdentifier(pbes2, &scheme)) {
    return Fail(kInvalidPbes2);
  }

  auto cipher = LookUpCipher(scheme);
  if (!cipher) return Fail(cipher.error());

  std::array<uint8_t, EVP_MAX_KEY_LENGTH> keyBuffer{};
  Wiped wipeKey{keyBuffer};
  auto key =
      std::span(keyBuffer).first(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher->cipher)));
  if (auto derived = DeriveKey(kdf, password, key); !derived) return Fail(derived.error());

  Bytes plain(encryptedData.size());
  Wiped wipePlain{plain};
  if (auto ok = DecryptCbc(*cipher, key, encryptedData, plain); !ok) return Fail(ok.error());

  // Whatever fails here, the usual cause is the password.
  auto parsed = ParsePKCS8PrivateKey(plain);
  if (!parsed) return Fail("pkcs8: incorrect password", ErrorKind::kWrongPassword);
  return parsed;
}

namespace {

// The last successful decryption, for kRememberSeconds: a request whose Basic
// credentials were just checked against the root key signs with the same key
// without stretching the password a second time. It is bound to the key
// file's bytes and the password by a digest under a random per-process salt
// (compared in constant time); a wrong password never matches it and still
// pays the full derivation.
constexpr auto kRemember = std::chrono::seconds(5);

struct Remembered {
  std::mutex mu;
  std::condition_variable changed;
  std::array<uint8_t, 32> salt{};
  bool salted = false;
  std::array<uint8_t, 32> tag{};
  PKey key;
  std::chrono::steady_clock::time_point at;
  bool reaper = false;
};

Remembered& Last() {
  // Never destroyed: the reaper thread may still wait on it at exit.
  static Remembered& r = *new Remembered;
  return r;
}

// Frees the remembered key once its time is up, whether or not another
// unlock comes: the decrypted root key never outlives kRemember idle. One
// thread, started with the first remembered key, asleep in between.
void StartReaperLocked(Remembered& last) {
  if (last.reaper) return;
  last.reaper = true;
  std::thread([&last] {
    std::unique_lock lock(last.mu);
    for (;;) {
      if (!last.key) {
        last.changed.wait(lock);
        continue;
      }
      const auto due = last.at + kRemember;
      if (last.changed.wait_until(lock, due) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= last.at + kRemember) {
        last.key.reset();
      }
    }
  }).detach();
}

// SHA-256(salt, |password|, password, der); false when the library fails.
bool TagOf(const std::array<uint8_t, 32>& salt, Span der, std::string_view password,
           std::array<uint8_t, 32>& out) {
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  const uint64_t length = password.size();
  unsigned int n = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), &length, sizeof length) == 1 &&
         EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), der.data(), der.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == out.size();
}

PKey Shared(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return PKey(key);
}

}  // namespace

Result<PKey> DecodeRootKeyOnPool(Span der, std::string_view password) {
  Remembered& last = Last();
  std::array<uint8_t, 32> tag{};
  bool tagged = false;
  {
    std::lock_guard lock(last.mu);
    if (!last.salted) last.salted = RAND_bytes(last.salt.data(), last.salt.size()) == 1;
    tagged = last.salted && TagOf(last.salt, der, password, tag);
    const auto now = std::chrono::steady_clock::now();
    if (last.key && now - last.at > kRemember) last.key.reset();
    if (tagged && last.key && CRYPTO_memcmp(tag.data(), last.tag.data(), tag.size()) == 0) {
      return Shared(last.key.get());
    }
  }
  auto key = utils::RunOnPool([&] { return DecodeRootKey(der, password); });
  if (key && tagged) {
    std::lock_guard lock(last.mu);
    last.tag = tag;
    last.key = Shared(key->get());
    last.at = std::chrono::steady_clock::now();
    StartReaperLocked(last);
    last.changed.notify_all();
  }
  return key;
}

}  // namespace vantro::crt

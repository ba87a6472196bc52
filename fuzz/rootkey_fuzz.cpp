// The root key file decoder, in three modes chosen by the first input byte:
//   0  the input as a plain PrivateKeyInfo (no password); an RSA key that
//      decodes must survive our encoder and decode to the same key;
//   1  the input as an EncryptedPrivateKeyInfo with a password;
//   2  the input as the plaintext inside a PBES2 container made here, so the
//      fuzzer reaches the parse after decryption: decrypting must give exactly
//      what parsing the plaintext directly gives.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "crt/crt.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

namespace {

constexpr std::string_view kPassword = "fuzz-password";

// The decoder allows up to 1,000,000 PBKDF2 iterations and scrypt work up to
// 2^20 block mixes, seconds per input. The fuzzer keeps to inputs whose
// integers are all small, so it explores structure rather than waiting on key
// derivation.
bool CheapToDerive(der::Reader r, uint64_t* product, int depth) {
  while (!r.Empty()) {
    uint8_t tag = 0;
    der::Span content, whole;
    if (!r.ReadAny(&tag, &content, &whole)) return true;
    if (tag == der::kInteger) {
      if (content.size() > 2) return false;
      uint64_t v = 0;
      for (uint8_t b : content) v = v << 8 | b;
      if (v > 1024) return false;
      if (v > 1) *product *= v;
      if (*product > 4096) return false;
    } else if ((tag & 0x20) != 0 && depth < 16) {
      if (!CheapToDerive(der::Reader(content), product, depth + 1)) return false;
    }
  }
  return true;
}

// EncryptedPrivateKeyInfo { PBES2 { PBKDF2 { salt, 1, hmacWithSHA256 },
// aes256-CBC iv }, ciphertext } around plaintext padded with zeros.
der::Bytes Wrap(der::Span plaintext, der::Bytes* padded) {
  const std::array<uint8_t, 8> salt{1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<uint8_t, 16> iv{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  std::array<uint8_t, 32> key{};
  PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), salt.data(),
                    static_cast<int>(salt.size()), 1, EVP_sha256(), 32, key.data());
  padded->assign(plaintext.begin(), plaintext.end());
  padded->resize((plaintext.size() / 16 + 1) * 16, 0);
  der::Bytes ciphertext(padded->size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, ciphertext.data(), &len, padded->data(), static_cast<int>(padded->size()));
  EVP_EncryptFinal_ex(ctx, ciphertext.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);

  der::Writer w;
  w.AddSequence([&](der::Writer& info) {
    info.AddSequence([&](der::Writer& alg) {
      alg.AddOid({1, 2, 840, 113549, 1, 5, 13});
      alg.AddSequence([&](der::Writer& pbes2) {
        pbes2.AddSequence([&](der::Writer& kdf) {
          kdf.AddOid({1, 2, 840, 113549, 1, 5, 12});
          kdf.AddSequence([&](der::Writer& params) {
            params.AddOctetString(salt);
            params.AddInteger(1);
            params.AddSequence([&](der::Writer& prf) {
              prf.AddOid({1, 2, 840, 113549, 2, 9});
              prf.AddNull();
            });
          });
        });
        pbes2.AddSequence([&](der::Writer& enc) {
          enc.AddOid({2, 16, 840, 1, 101, 3, 4, 1, 42});
          enc.AddOctetString(iv);
        });
      });
    });
    info.AddOctetString(ciphertext);
  });
  return w.Take();
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) { return EVP_PKEY_eq(a, b) == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.TakeByte() % 3;
  der::Span rest = in.Rest();

  if (mode == 0) {
    auto key = crt::DecodeRootKey(rest, "");
    if (!key) return 0;
    auto direct = crt::ParsePKCS8PrivateKey(rest);
    FUZZ_CHECK(direct.has_value() && SameKey(key->get(), direct->get()));
    if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return 0;
    auto encoded = crt::EncodeRootKey(key->get(), "");
    if (!encoded) return 0;  // refused by the consistency test
    auto again = crt::DecodeRootKey(*encoded, "");
    FUZZ_CHECK(again.has_value() && SameKey(key->get(), again->get()));
    return 0;
  }

  if (mode == 1) {
    uint64_t product = 1;
    if (!CheapToDerive(der::Reader(rest), &product, 0)) return 0;
    auto key = crt::DecodeRootKey(rest, kPassword);
    if (!key) {
      FUZZ_CHECK(key.error().starts_with("pkcs8: ") || key.error().starts_with("scrypt: "));
    }
    return 0;
  }

  der::Bytes padded;
  der::Bytes wrapped = Wrap(rest, &padded);
  auto viaFile = crt::DecodeRootKey(wrapped, kPassword);
  auto direct = crt::ParsePKCS8PrivateKey(padded);
  FUZZ_CHECK(viaFile.has_value() == direct.has_value());
  if (viaFile) {
    FUZZ_CHECK(SameKey(viaFile->get(), direct->get()));
  } else {
    FUZZ_CHECK(viaFile.error() == "pkcs8: incorrect password");
  }
  return 0;
}

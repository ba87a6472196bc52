// An online key's password (the issuing and ACME intermediates', the SSH CA
// keys'), kept a second time wrapped under the root password, so that whoever
// knows the root password can unlock them after a restart without a copy of
// the key's own password. PBKDF2-HMAC-SHA256
// stretches the (human) root password; AES-256-GCM encrypts and authenticates,
// so a wrong password is told apart from a damaged file by the tag alone.
// Text form: "v1:<iterations>:<salt>:<iv>:<ciphertext+tag>", base64url parts.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "ca/ca.h"
#include "utils/openssl_ptr.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::ca {
namespace {

// Used for new wrappings only: the count is written into the text and read back from it, so
// changing this leaves older texts readable as long as they stay within the range the unwrap
// accepts.
constexpr int kIterations = 200000;
// Sizes in bytes. 12 is GCM's default IV length, which both directions rely on by never setting
// another; 32 is an AES-256 key.
constexpr size_t kSalt = 16, kIv = 12, kTag = 16, kKey = 32;

// The count is a parameter because unwrapping must repeat the one stored in the text, which may
// differ from kIterations.
Result<Bytes> Derive(std::string_view password, Span salt, int iterations) {
  Bytes key(kKey);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), kKey,
                        key.data()) != 1) {
    return Fail("pbkdf2 failed");
  }
  return key;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Running to i == s.size() lets the last part be pushed without a separator after it. Empty
  // parts are kept: "v1::x" gives "v1", "" and "x". The parts are views into s and must not
  // outlive it.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

Result<std::string> WrapUnderRootPassword(std::string_view secret, std::string_view password) {
  // Drawn anew on each call, so wrapping the same secret twice gives different texts, and a key
  // and IV pair is not used again.
  Bytes salt(kSalt), iv(kIv);
  if (RAND_bytes(salt.data(), kSalt) != 1 || RAND_bytes(iv.data(), kIv) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  auto key = Derive(password, salt, kIterations);
  if (!key) return Fail(key.error());
  utils::Wiped wipeKey{*key};
  utils::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // GCM's ciphertext is as long as its input, with the tag placed behind it: a 43-byte secret
  // gives 59 bytes, the tag starting at offset 43. The tag can be fetched only after the final
  // step has computed it.
  Bytes out(secret.size() + kTag);
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len,
                        reinterpret_cast<const uint8_t*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + secret.size()) != 1) {
    ERR_clear_error();
    return Fail("aes-gcm: encryption failed");
  }
  return "v1:" + std::to_string(kIterations) + ":" + utils::Base64UrlEncode(salt) + ":" +
         utils::Base64UrlEncode(iv) + ":" + utils::Base64UrlEncode(out);
}

Result<std::string> UnwrapUnderRootPassword(std::string_view wrapped, std::string_view password) {
  // A line end left by a text file would otherwise become part of the last base64url part.
  while (!wrapped.empty() && (wrapped.back() == '\n' || wrapped.back() == '\r'))
    wrapped.remove_suffix(1);
  auto parts = Split(wrapped, ':');
  int iterations = 0;
  // The count comes from the text and sets the cost of the derivation, so it is bounded before any
  // work is done. A part that does not start with a number fails here too.
  if (parts.size() != 5 || parts[0] != "v1" ||
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations).ec !=
          std::errc{} ||
      iterations < 1000 || iterations > 10000000) {
    return Fail("the wrapped key password is damaged");
  }
  auto salt = utils::Base64UrlDecode(parts[2]), iv = utils::Base64UrlDecode(parts[3]),
       ct = utils::Base64UrlDecode(parts[4]);
  // The cipher reads exactly 12 IV bytes, and a ciphertext shorter than its tag would make the
  // unsigned subtraction for n wrap around.
  if (!salt || !iv || !ct || iv->size() != kIv || ct->size() < kTag) {
    return Fail("the wrapped key password is damaged");
  }
  auto key = Derive(password, *salt, iterations);
  if (!key) return Fail(key.error());
  utils::Wiped wipeKey{*key};
  const size_t n = ct->size() - kTag;
  std::string plain(n, '\0');
  int len = 0, fin = 0;
  utils::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The order matters: decryption writes plaintext before anything is authenticated, and only the
  // final step compares the tag, which must be set by then. Until ok is true the bytes in plain
  // must not be used.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), iv->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, ct->data(),
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, ct->data() + n) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &fin) == 1;
  ERR_clear_error();
  if (!ok) {
    // Unauthenticated output is erased, not returned. The tag fails alike for another password and
    // for altered bytes, so both arrive as kWrongPassword; TakeRootOffline and RekeyRoot stop on
    // this failure before they change the store.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("wrong password", ErrorKind::kWrongPassword);
  }
  return plain;
}

}  // namespace vantro::ca

// A root whose key lives on a PKCS #11 token. The store keeps the certificate
// and a key reference in place of the key file:
//
//   uri pkcs11:token=...;object=...;type=private
//   check v1:<iterations>:<salt hex>:<PBKDF2-HMAC-SHA256 hex>   (or "check none")
//
// The token's PIN guards the key itself; the root password still guards the
// root's acts (and the login), as for a root with a key file. It is checked
// against a salted, stretched digest, so the record holds nothing to replay.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::ca {
namespace {

constexpr int kIterations = 100000;
constexpr size_t kSalt = 16, kDigest = 32;

struct Reference {
  std::string uri;
  std::string check;  // "none" or v1:...
};

Result<Bytes> Derive(std::string_view password, Span salt, int iterations) {
  Bytes out(kDigest);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(kDigest), out.data()) != 1) {
    return Fail("pbkdf2 failed");
  }
  return out;
}

Result<std::string> MakeCheck(std::string_view password) {
  if (password.empty()) return std::string("none");
  Bytes salt(kSalt);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  auto digest = Derive(password, salt, kIterations);
  if (!digest) return Fail(digest.error());
  return "v1:" + std::to_string(kIterations) + ":" + utils::Hex(salt) + ":" + utils::Hex(*digest);
}

Result<Reference> ParseReference(std::string_view text) {
  Reference ref;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("uri ")) ref.uri = line.substr(4);
    if (line.starts_with("check ")) ref.check = line.substr(6);
  }
  if (ref.uri.empty() || ref.check.empty()) return Fail("the root's key reference is damaged");
  return ref;
}

// Whether password is the one the check was made from (on the work pool:
// the derivation is the expensive part, as a root key's decryption is).
Result<void> Verify(const std::string& check, std::string_view password) {
  if (check == "none") {
    if (!password.empty()) return Fail("incorrect password", ErrorKind::kWrongPassword);
    return {};
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t colon = check.find(':', start);
    parts.push_back(std::string_view(check).substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  int iterations = 0;
  if (parts.size() != 4 || parts[0] != "v1" ||
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations).ec !=
          std::errc{} ||
      iterations < 1000 || iterations > 10000000) {
    return Fail("the root's key reference is damaged");
  }
  auto salt = utils::FromHex(parts[2]);
  auto want = utils::FromHex(parts[3]);
  if (!salt || !want || want->size() != kDigest) {
    return Fail("the root's key reference is damaged");
  }
  return utils::RunOnPool([&]() -> Result<void> {
    auto got = Derive(password, *salt, iterations);
    if (!got) return Fail(got.error());
    utils::Wiped wipe{*got};
    if (CRYPTO_memcmp(got->data(), want->data(), kDigest) != 0) {
      return Fail("incorrect password", ErrorKind::kWrongPassword);
    }
    return {};
  });
}

}  // namespace

Result<void> CreateRootForTokenKey(Store& store, const model::CreateRootCertRequest& data,
                                   std::string_view uri) {
  if (auto ok = CheckPkcs11Uri(uri); !ok) return ok;
  if (auto ok = crt::CheckRootRequest(data); !ok) return ok;
  if (auto free = store.CheckRootFree(); !free) return free;
  auto key = LoadTokenKey(uri);
  if (!key) return Fail(key.error());
  // The signature is made on the token and checked against the public key
  // before the certificate is kept.
  auto cert = crt::EncodeRootCertificate(data, key->get());
  if (!cert) return Fail(cert.error());
  auto check = MakeCheck(data.KeyPassword);
  if (!check) return Fail(check.error());
  const std::string reference = "uri " + std::string(uri) + "\ncheck " + *check + "\n";
  return store.CreateRootOnToken(crt::EncodePEM("CERTIFICATE", *cert), reference);
}

bool RootOnToken(Store& store) {
  auto ref = store.ReadRootKeyReference();
  return ref && ref->has_value();
}

Result<std::optional<std::string>> CheckTokenRootPassword(Store& store, std::string_view password) {
  auto text = store.ReadRootKeyReference();
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<std::string>();
  auto ref = ParseReference(**text);
  if (!ref) return Fail(ref.error());
  if (auto ok = Verify(ref->check, password); !ok) return Fail(ok.error());
  return std::optional<std::string>(ref->uri);
}

}  // namespace vantro::ca

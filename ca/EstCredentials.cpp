// EST enrollment credentials: made by the administrator, shown once, checked
// on every enrollment. The password is 32 random bytes, so a salted SHA-256
// is enough to keep a stolen record from being used: nobody guesses 256 bits,
// slowly or quickly, and a cheap check keeps a flood of wrong passwords from
// costing the server more than it costs the client.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/utils.h"

namespace vantro::ca {
namespace {

constexpr size_t kMaxLabel = 200;
constexpr size_t kMaxNames = 100;
constexpr int64_t kMaxUses = internal::kMaxEstUses;

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidInput); }

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return Fail("random generator failed");
  return b;
}

std::string Digest(std::string_view saltHex, std::string_view password) {
  auto salt = utils::FromHex(saltHex).value_or(Bytes{});
  Bytes input(salt.begin(), salt.end());
  input.insert(input.end(), password.begin(), password.end());
  Bytes d = crt::Sha256(input);
  OPENSSL_cleanse(input.data(), input.size());
  return utils::Hex(d);
}

std::string Base64Url(crt::Span bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A name a credential may allow: a host name (a leading "*." allows one label
// in its place), an IP literal, or an e-mail address for the profiles that
// carry one.
bool IsAllowableName(std::string_view n) {
  if (crt::IsHostName(n) || crt::ParseIPAddress(n)) return true;
  const auto at = n.find('@');
  return at != std::string_view::npos && at > 0 && n.size() <= 254 && !HasControl(n) &&
         n.find(' ') == std::string_view::npos && crt::IsHostName(n.substr(at + 1), {false});
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<NewEstCredential> CreateEstCredential(Store& store, const EstCredentialRequest& request) {
  if (request.label.size() > kMaxLabel || HasControl(request.label)) {
    return Fail(Invalid("label must be at most 200 characters, without control characters"));
  }
  if (request.names.empty() || request.names.size() > kMaxNames) {
    return Fail(Invalid("names must list from 1 to 100 names the device may enroll"));
  }
  for (const auto& n : request.names) {
    if (!IsAllowableName(n)) return Fail(Invalid("invalid name in names: " + n));
  }
  // Stored by its name, read again at each enrollment.
  auto parsed = ParseProfile(request.profile);
  if (!parsed) return Fail(parsed.error());
  const std::string profile(ProfileName(*parsed));
  if (request.uses < 1 || request.uses > kMaxUses) {
    return Fail(Invalid("uses must be a whole number from 1 to 1000000"));
  }
  auto id = RandomBytes(8);
  auto salt = RandomBytes(16);
  auto secret = RandomBytes(32);
  if (!id || !salt || !secret) return Fail("random generator failed");
  NewEstCredential made;
  made.password = Base64Url(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  EstCredential& c = made.record;
  c.username = "est-" + utils::Hex(*id);
  c.label = request.label;
  for (const auto& n : request.names) c.names.push_back(Lower(n));
  c.profile = profile;
  c.uses = request.uses;
  c.created = static_cast<int64_t>(std::time(nullptr));
  c.salt = utils::Hex(*salt);
  c.digest = Digest(c.salt, made.password);
  if (auto added = store.AddEstCredential(c); !added) return Fail(added.error());
  return made;
}

Result<EstCredential> CheckEstCredential(Store& store, std::string_view username,
                                         std::string_view password) {
  const Error wrong("incorrect enrollment credentials", ErrorKind::kUnauthorized);
  auto c = store.ReadEstCredential(username);
  if (!c) {
    if (c.error().kind() == ErrorKind::kNotFound) return Fail(wrong);
    return Fail(c.error());
  }
  const std::string digest = Digest(c->salt, password);
  if (digest.size() != c->digest.size() ||
      CRYPTO_memcmp(digest.data(), c->digest.data(), digest.size()) != 0) {
    return Fail(wrong);
  }
  if (c->uses <= 0) return Fail("the enrollment credential is used up", ErrorKind::kForbidden);
  return c;
}

bool EstNameAllowed(const EstCredential& credential, std::string_view name) {
  const std::string n = Lower(name);
  for (const auto& allowed : credential.names) {
    if (allowed == n) return true;
    // "*.example.com" stands for exactly one label in front of example.com.
    if (allowed.starts_with("*.")) {
      const std::string_view suffix = std::string_view(allowed).substr(1);  // ".example.com"
      if (n.size() > suffix.size() && n.ends_with(suffix)) {
        const std::string_view label = std::string_view(n).substr(0, n.size() - suffix.size());
        if (label.find('.') == std::string_view::npos && label != "*") return true;
      }
    }
  }
  return false;
}

}  // namespace vantro::ca

// The online intermediate's life: created (or unlocked) by the administrator
// with the root password, kept unlocked in memory only, unlocked again after a
// restart from ACME_KEY_PASSWORD_FILE or by the root password. Files under
// root/acme/: intermediate.crt, intermediate.key (PKCS #8, encrypted under a
// generated 256-bit password), intermediate.pass (that password wrapped under
// the root password), domains.json. The root key is decrypted only here, only
// to sign the intermediate, and freed when Enable returns.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "acme/acme.h"
#include "acme/internal.h"
#include "log/log.h"
#include "utils/utils.h"
#include "utils/workpool.h"

namespace vantro::acme {
namespace {

using namespace internal;

struct Unlocked {
  std::mutex mu;
  std::optional<Issuer> issuer;
  bool triedPasswordFile = false;
};

Unlocked& Current() {
  static Unlocked u;
  return u;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> NormaliseDomains(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (std::string d : in) {
    std::transform(d.begin(), d.end(), d.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (d.starts_with(".")) d.erase(0, 1);
    if (!IsHostName(d)) return Fail("\"" + d + "\" is not a domain name", ErrorKind::kInvalidInput);
    out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return Fail("name at least one domain", ErrorKind::kInvalidInput);
  if (out.size() > 50) return Fail("at most 50 domains", ErrorKind::kInvalidInput);
  return out;
}

Result<std::vector<std::string>> ReadDomains() {
  auto path = AcmePath("domains.json");
  if (!path) return Fail(path.error());
  auto text = utils::ReadWholeFile(*path);
  if (!text) return Fail(text.error());
  auto v = ParseJson(*text);
  if (!v || !v->is_array()) return Fail("domains.json is damaged");
  std::vector<std::string> out;
  for (const auto& d : v->get_array()) {
    if (d.is_string()) out.emplace_back(d.get_string());
  }
  return out;
}

Result<std::unique_ptr<crt::Certificate>> ReadCert() {
  auto path = AcmePath("intermediate.crt");
  if (!path) return Fail(path.error());
  auto text = utils::ReadWholeFile(*path);
  if (!text) return Fail(text.error());
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return Fail("intermediate.crt holds no certificate");
  return crt::ParseCertificateDER(block->bytes);
}

// Decrypts the intermediate key with its own password and makes it current.
Result<Issuer> Open(std::string_view keyPassword) {
  auto cert = ReadCert();
  if (!cert) return Fail(cert.error());
  auto domains = ReadDomains();
  if (!domains) return Fail(domains.error());
  auto keyPath = AcmePath("intermediate.key");
  if (!keyPath) return Fail(keyPath.error());
  auto text = utils::ReadWholeFile(*keyPath);
  if (!text) return Fail(text.error());
  utils::Wiped textWipe{std::move(*text)};
  auto block = crt::DecodeFirstPEM(*textWipe);
  if (!block) return Fail("intermediate.key holds no key");
  utils::Wiped der{std::move(block->bytes)};
  auto key = crt::DecodeRootKey(*der, keyPassword);
  if (!key)
    return Fail("the intermediate key does not open: " + key.error(), ErrorKind::kForbidden);
  Issuer issuer;
  issuer.cert = std::move(*cert);
  issuer.signer = std::make_shared<const ca::Issuer>(
      issuer.cert, std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free), ca::CrlOf::kAcme);
  issuer.domains = std::move(*domains);
  return issuer;
}

Result<std::string> EncryptKey(EVP_PKEY* key, const std::string& password) {
  return ca::EncryptKeyPem(key, password);
}

Result<EnableOutcome> Create(const ca::Issuer& root, std::string_view rootPassword,
                             const std::vector<std::string>& domains) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("cannot generate the intermediate key");
  auto cert = EncodeIntermediate(root, key.get(), domains, Now());
  if (!cert) return Fail(cert.error());
  utils::Wiped password{RandomToken(32)};
  auto keyPem = EncryptKey(key.get(), *password);
  if (!keyPem) return Fail(keyPem.error());
  auto wrapped = WrapSecret(*password, rootPassword);
  if (!wrapped) return Fail(wrapped.error());

  if (auto dir = EnsureAcmeDir(""); !dir) return Fail(dir.error());
  boost::json::array list;
  for (const auto& d : domains) list.emplace_back(d);
  const std::string certPem = crt::EncodePEM("CERTIFICATE", *cert);
  const std::pair<const char*, std::string> files[] = {
      {"intermediate.key", *keyPem},
      {"intermediate.pass", *wrapped + "\n"},
      {"domains.json", boost::json::serialize(list) + "\n"},
      {"intermediate.crt", certPem},  // last: its presence means "enabled"
  };
  for (const auto& [name, content] : files) {
    auto path = AcmePath(name);
    if (!path) return Fail(path.error());
    const bool secret = std::string_view(name) != "intermediate.crt";
    if (auto w = utils::WriteFileAtomically(*path, content, secret ? 0600 : 0666, !secret); !w) {
      return Fail(w.error());
    }
  }
  auto issuer = Open(*password);
  if (!issuer) return Fail(issuer.error());
  {
    Unlocked& u = Current();
    std::lock_guard lock(u.mu);
    u.issuer = std::move(*issuer);
  }
  log::Printf("acme: intermediate created for " + std::to_string(domains.size()) + " domain(s)");
  return EnableOutcome{domains, true, *password, certPem};
}

Result<ca::Issuer> LoadRoot(std::string_view rootPassword) {
  if (!ca::Files().HasRoot()) return Fail("no root CA exists yet", ErrorKind::kNotFound);
  auto root = ca::UnlockRoot(ca::Files(), rootPassword);
  if (!root && root.error().kind() == ErrorKind::kWrongPassword) {
    // Forbidden, not unauthorized: the session is fine, the password in the
    // request is not (a 401 would make the page ask for a new login).
    return Fail("wrong password", ErrorKind::kForbidden);
  }
  return root;
}

Result<std::string> UnwrapKeyPassword(std::string_view rootPassword) {
  auto path = AcmePath("intermediate.pass");
  if (!path) return Fail(path.error());
  auto wrapped = utils::ReadWholeFile(*path);
  if (!wrapped) return Fail(wrapped.error());
  // Stretching the root password is as costly as the root key's decryption,
  // and waits on the same pool.
  return utils::RunOnPool([&] { return UnwrapSecret(*wrapped, rootPassword); });
}

}  // namespace

Result<EnableOutcome> Enable(std::string_view rootPassword,
                             const std::vector<std::string>& requested) {
  auto domains = NormaliseDomains(requested);
  if (!domains) return Fail(domains.error());
  // The root password is checked against the root key in every case, before
  // the turn below is taken: wrong passwords are refused side by side, or
  // answered busy by the work pool, instead of queueing for the lock.
  auto root = LoadRoot(rootPassword);
  if (!root) return Fail(root.error());
  // The intermediate's subtrees must lie within the root's own: under a
  // constrained root, a verifier refuses every leaf for a domain outside them.
  if (auto allowed = crt::CheckNameConstraints(root->Certificate(), *domains); !allowed) {
    return Fail(allowed.error());
  }
  // One at a time: two creations at once could leave one's key beside the
  // other's certificate.
  static std::mutex enabling;
  std::lock_guard serial(enabling);

  auto certPath = AcmePath("intermediate.crt");
  if (certPath && Exists(*certPath)) {
    auto existing = ReadDomains();
    if (!existing) return Fail(existing.error());
    if (*existing != *domains) {
      std::string list;
      for (const auto& d : *existing) list += (list.empty() ? "" : ", ") + d;
      return Fail("ACME is enabled already for " + list +
                      "; its intermediate stays, or the certificates it issued could no longer be "
                      "revoked. Enable with the same domains to unlock it.",
                  ErrorKind::kAlreadyExists);
    }
    auto password = UnwrapKeyPassword(rootPassword);
    if (!password && password.error().kind() == ErrorKind::kUnavailable) {
      return Fail(password.error());
    }
    // The root password was right (LoadRoot above): only a wrong one is the
    // client's fault; a damaged wrapped password is the store's.
    if (!password && password.error().kind() == ErrorKind::kWrongPassword) {
      return Fail(password.error().text(), ErrorKind::kForbidden);
    }
    if (!password) return Fail(password.error());
    utils::Wiped wipe{std::move(*password)};
    auto issuer = Open(*wipe);
    if (!issuer) return Fail(issuer.error());
    std::string pem = crt::EncodePEM("CERTIFICATE", issuer->cert->der);
    Unlocked& u = Current();
    std::lock_guard lock(u.mu);
    u.issuer = std::move(*issuer);
    return EnableOutcome{*domains, false, *wipe, pem};
  }
  return Create(*root, rootPassword, *domains);
}

Result<std::string> KeyPassword(std::string_view rootPassword) {
  auto certPath = AcmePath("intermediate.crt");
  if (!certPath) return Fail(certPath.error());
  if (!Exists(*certPath)) return Fail("ACME is not enabled", ErrorKind::kNotFound);
  auto password = UnwrapKeyPassword(rootPassword);
  if (!password && password.error().kind() == ErrorKind::kWrongPassword) {
    // Forbidden, as for enabling: the session is fine, the typed password not.
    return Fail("wrong password", ErrorKind::kForbidden);
  }
  return password;
}

Result<void> UnlockWithRootPassword(std::string_view rootPassword) {
  {
    Unlocked& u = Current();
    std::lock_guard lock(u.mu);
    if (u.issuer) return {};
  }
  auto certPath = AcmePath("intermediate.crt");
  if (!certPath || !Exists(*certPath)) return {};
  auto password = UnwrapKeyPassword(rootPassword);
  if (!password) return Fail(password.error());
  utils::Wiped wipe{std::move(*password)};
  auto issuer = Open(*wipe);
  if (!issuer) return Fail(issuer.error());
  Unlocked& u = Current();
  std::lock_guard lock(u.mu);
  u.issuer = std::move(*issuer);
  return {};
}

std::string State() {
  {
    Unlocked& u = Current();
    std::lock_guard lock(u.mu);
    if (u.issuer) return "ready";
  }
  auto certPath = AcmePath("intermediate.crt");
  return certPath && Exists(*certPath) ? "locked" : "disabled";
}

namespace internal {

Answer<Issuer> CurrentIssuer() {
  Unlocked& u = Current();
  std::lock_guard lock(u.mu);
  if (u.issuer) return *u.issuer;
  auto certPath = AcmePath("intermediate.crt");
  if (!certPath || !Exists(*certPath)) {
    return Refuse(503, "serverInternal",
                  "ACME is not enabled: the administrator enables it with the root password");
  }
  const char* file = std::getenv("ACME_KEY_PASSWORD_FILE");
  if (file != nullptr && *file && !u.triedPasswordFile) {
    // One attempt per process: a wrong file must not turn every request into
    // a key decryption.
    u.triedPasswordFile = true;
    auto text = utils::ReadWholeFile(file);
    if (text) {
      utils::Wiped password{std::move(*text)};
      while (!password->empty() && std::isspace(static_cast<unsigned char>(password->back()))) {
        password->pop_back();
      }
      auto issuer = Open(*password);
      if (issuer) {
        u.issuer = std::move(*issuer);
        return *u.issuer;
      }
      log::Printf("acme: ACME_KEY_PASSWORD_FILE does not open the intermediate key: " +
                  issuer.error());
    } else {
      log::Printf("acme: ACME_KEY_PASSWORD_FILE: " + text.error());
    }
  }
  return Refuse(503, "serverInternal",
                "the ACME intermediate is locked: log in with the root password or set "
                "ACME_KEY_PASSWORD_FILE");
}

}  // namespace internal
}  // namespace vantro::acme

// The intermediate's key protection, public for the SSH CA keys.
namespace vantro::acme {

Result<std::string> EncryptKeyPem(EVP_PKEY* key, const std::string& password) {
  return ca::EncryptKeyPem(key, password);
}
Result<std::string> WrapUnderRootPassword(std::string_view secret, std::string_view rootPassword) {
  return ca::WrapUnderRootPassword(secret, rootPassword);
}
Result<std::string> UnwrapUnderRootPassword(std::string_view wrapped,
                                            std::string_view rootPassword) {
  return ca::UnwrapUnderRootPassword(wrapped, rootPassword);
}

}  // namespace vantro::acme

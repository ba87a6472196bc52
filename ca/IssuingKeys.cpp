// The unlocked intermediates and the choice of issuer. Keys are decrypted
// once (at start from the password file or credential, at the first admin
// login, or when created) and kept in memory only; a restart locks them.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "config/config.h"
#include "ca/ca.h"
#include "ca/internal.h"
#include "log/log.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::ca {
namespace {

// One process-wide table from intermediate id to its open Issuer; an id that is missing here
// counts as locked. `mu` guards each access to `issuers`. The transparent `std::less<>` lets a
// `string_view` id be looked up without building a string first.
struct Unlocked {
  std::mutex mu;
  std::map<std::string, Issuer, std::less<>> issuers;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Unlocked& State() {
  static Unlocked u;
  return u;
}

const Error kLocked(
    "the issuing intermediate is locked: log in with the root password, send it with this "
    "request, or set ISSUING_KEY_PASSWORD_FILE",
    ErrorKind::kUnavailable);

// The key password of the intermediates, unwrapped with the root password
// from the current record (any record: they share it).
Result<std::string> UnwrapKeyPassword(Store& store, std::string_view rootPassword) {
  auto ids = store.ListIntermediates();
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return Fail("no issuing intermediate exists", ErrorKind::kNotFound);
  auto current = store.ReadCurrentIntermediate();
  if (!current) return Fail(current.error());
  // With no current intermediate, as after the current one was revoked, the last id in the list
  // serves instead. The empty check above is what makes `back()` valid.
  auto record = store.ReadIntermediate(current->value_or(ids->back()));
  if (!record) return Fail(record.error());
  utils::Wiped key{record->key};
  // Stretching the root password costs as much as decrypting the root key,
  // and waits on the same bounded pool.
  return utils::RunOnPool([&] { return UnwrapUnderRootPassword(record->wrapped, rootPassword); });
}

// Cuts whitespace from the end only, so a password file holding "abc\n" gives "abc" while leading
// blanks stay part of the password. The cast is needed because `isspace` is undefined for negative
// char values.
std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

namespace internal {

// Hands out a copy made under the lock. The copy shares the key through a `shared_ptr`, so it goes
// on signing even if the table is cleared meanwhile.
std::optional<Issuer> UnlockedIntermediate(std::string_view id) {
  Unlocked& u = State();
  std::lock_guard lock(u.mu);
  auto it = u.issuers.find(id);
  if (it == u.issuers.end()) return std::nullopt;
  return it->second;
}

void KeepUnlocked(std::string id, Issuer issuer) {
  Unlocked& u = State();
  std::lock_guard lock(u.mu);
  u.issuers.insert_or_assign(std::move(id), std::move(issuer));
}

// Needs only the record's certificate text and no password, so listing, chain building and
// revocation can use it while the intermediate is locked.
Result<std::shared_ptr<const crt::Certificate>> IntermediateCertificate(
    const IntermediateRecord& record) {
  auto block = crt::DecodeFirstPEM(record.cert);
  if (!block || block->type != "CERTIFICATE") {
    return Fail("intermediate " + record.id + ": no certificate");
  }
  auto cert = crt::ParseCertificateDER(block->bytes);
  if (!cert) return Fail(cert.error());
  return std::shared_ptr<const crt::Certificate>(std::move(*cert));
}

// Decrypts the key and pairs it with the certificate, but does not touch the table: the caller
// decides when to pass the result to KeepUnlocked.
Result<Issuer> OpenIntermediate(const IntermediateRecord& record, std::string_view keyPassword) {
  auto cert = IntermediateCertificate(record);
  if (!cert) return Fail(cert.error());
  auto block = crt::DecodeFirstPEM(record.key);
  if (!block) return Fail("intermediate " + record.id + ": no key");
  utils::Wiped der{std::move(block->bytes)};
  auto key = crt::DecodeRootKey(*der, keyPassword);
  if (!key) {
    // The wrong-password kind is kept so that callers can tell a bad password from a damaged
    // record; other errors only gain the id as a prefix.
    if (key.error().kind() == ErrorKind::kWrongPassword) {
      return Fail("the key password does not open intermediate " + record.id,
                  ErrorKind::kWrongPassword);
    }
    return Fail(key.error().Prefixed("intermediate " + record.id + ": "));
  }
  // `release()` gives up the first owner's hold, so the key is freed once, by the `shared_ptr`,
  // when the last Issuer copy goes.
  return Issuer(*cert, std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free),
                CrlOf::Intermediate(record.id));
}

}  // namespace internal

// Tries each intermediate that is still locked. A record that cannot be read ends the loop at
// once, while a key that does not open is logged and passed over; those opened before either event
// stay open.
Result<void> UnlockIssuing(Store& store, std::string_view keyPassword) {
  auto ids = store.ListIntermediates();
  if (!ids) return Fail(ids.error());
  auto current = store.ReadCurrentIntermediate();
  if (!current) return Fail(current.error());
  Result<void> outcome;
  for (const std::string& id : *ids) {
    if (internal::UnlockedIntermediate(id)) continue;
    auto record = store.ReadIntermediate(id);
    if (!record) return Fail(record.error());
    utils::Wiped key{record->key};
    auto issuer = internal::OpenIntermediate(*record, keyPassword);
    if (!issuer) {
      // The current one decides; a retired one that does not open is logged.
      if (*current == id) outcome = Fail(issuer.error());
      log::Printf("issuing: " + issuer.error());
      continue;
    }
    internal::KeepUnlocked(id, std::move(*issuer));
  }
  return outcome;
}

Result<void> UnlockIssuingWithRootPassword(Store& store, std::string_view rootPassword) {
  auto ids = store.ListIntermediates();
  if (!ids) return Fail(ids.error());
  // True for an empty list as well. In both cases the function returns before the costly password
  // stretching, and the password is not looked at.
  const bool all = std::all_of(ids->begin(), ids->end(), [](const std::string& id) {
    return internal::UnlockedIntermediate(id).has_value();
  });
  if (all) return {};
  auto password = UnwrapKeyPassword(store, rootPassword);
  if (!password) return Fail(password.error());
  utils::Wiped wipe{std::move(*password)};
  return UnlockIssuing(store, *wipe);
}

Result<void> UnlockIssuingAtStart(Store& store) {
  std::string file;
  const config::Config& c = config::Current();
  const std::string& setting = c.issuingKeyPasswordFile;
  // An explicit setting wins over the credentials directory. A file named by the setting must be
  // readable, else the call fails; an absent credential just leaves the intermediates locked.
  if (!setting.empty()) {
    file = setting;
  } else if (!c.credentialsDirectory.empty()) {
    file = c.credentialsDirectory + "/issuing-key-password";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};  // no such credential: locked until a login
  } else {
    return {};
  }
  auto text = utils::ReadWholeFile(file);
  if (!text) {
    if (!setting.empty()) {
      return Fail("ISSUING_KEY_PASSWORD_FILE: " + text.error());
    }
    return Fail("the credential issuing-key-password: " + text.error());
  }
  utils::Wiped password{Trimmed(std::move(*text))};
  auto ids = store.ListIntermediates();
  if (!ids || ids->empty()) return {};
  if (auto unlocked = UnlockIssuing(store, *password); !unlocked) {
    // The server still starts: issuance answers "locked" until a login.
    log::Printf("issuing: the key password from " + file +
                " does not open the intermediate: " + unlocked.error());
    return {};
  }
  log::Printf("issuing: intermediate unlocked from " + file);
  return {};
}

// Drops the table's copies only; an Issuer already handed out keeps its key alive until its holder
// is done.
void LockIssuing() {
  Unlocked& u = State();
  std::lock_guard lock(u.mu);
  u.issuers.clear();
}

Result<Issuer> IssuingIssuer(Store& store, std::optional<std::string_view> rootPassword) {
  auto current = store.ReadCurrentIntermediate();
  if (!current) return Fail(current.error());
  // Without a current intermediate the root itself issues, which needs its key to be online.
  if (!*current) {
    if (RootOffline(store)) {
      return Fail(
          "no issuing intermediate is current and the root key is offline: create an "
          "intermediate with the root key",
          ErrorKind::kUnavailable);
    }
    return UnlockRoot(store, rootPassword.value_or(""));
  }
  if (auto issuer = internal::UnlockedIntermediate(**current)) return std::move(*issuer);
  if (!rootPassword || rootPassword->empty()) return Fail(kLocked);
  if (auto unlocked = UnlockIssuingWithRootPassword(store, *rootPassword); !unlocked) {
    return Fail(unlocked.error());
  }
  // Looked up again because the unlock reads the current id afresh: if that changed or the table
  // was cleared in between, this id can still be missing after a success.
  if (auto issuer = internal::UnlockedIntermediate(**current)) return std::move(*issuer);
  return Fail(kLocked);
}

// Takes no password, so it neither unlocks anything nor falls back to the root: the current
// intermediate must already be open.
Result<Issuer> OnlineIssuer(Store& store) {
  auto current = store.ReadCurrentIntermediate();
  if (!current) return Fail(current.error());
  if (!*current) {
    return Fail(
        "no issuing intermediate exists: the administrator creates one with the root "
        "password",
        ErrorKind::kUnavailable);
  }
  if (auto issuer = internal::UnlockedIntermediate(**current)) return std::move(*issuer);
  return Fail(kLocked);
}

// Picks the issuer by whose signature is on `cert`, not by which one is current, so certificates
// from a retired intermediate are still matched to it after a rollover.
Result<Issuer> IssuerOf(Store& store, const crt::Certificate& cert,
                        std::optional<std::string_view> rootPassword,
                        std::optional<std::string_view> rootKeyPem) {
  auto root = RootCertificate(store);
  if (!root) return Fail(root.error());
  if (crt::IsIssuedBy(cert.der, (*root)->der)) {
    return UnlockRootForAct(store, rootPassword.value_or(""), rootKeyPem);
  }
  auto ids = store.ListIntermediates();
  if (!ids) return Fail(ids.error());
  for (const std::string& id : *ids) {
    auto record = store.ReadIntermediate(id);
    if (!record) return Fail(record.error());
    utils::Wiped key{record->key};
    auto parent = internal::IntermediateCertificate(*record);
    if (!parent) return Fail(parent.error());
    if (!crt::IsIssuedBy(cert.der, (*parent)->der)) continue;
    if (auto issuer = internal::UnlockedIntermediate(id)) return std::move(*issuer);
    if (!rootPassword || rootPassword->empty()) return Fail(kLocked);
    if (auto unlocked = UnlockIssuingWithRootPassword(store, *rootPassword); !unlocked) {
      return Fail(unlocked.error());
    }
    // A retired intermediate that fails to open does not make the unlock fail, so this second look
    // is what detects it.
    if (auto issuer = internal::UnlockedIntermediate(id)) return std::move(*issuer);
    return Fail(kLocked);
  }
  return Fail("the certificate was not issued by this CA", ErrorKind::kNotFound);
}

// A failed read of the current id also gives "none".
std::string IssuingState(Store& store) {
  auto current = store.ReadCurrentIntermediate();
  if (!current || !*current) return "none";
  return internal::UnlockedIntermediate(**current) ? "ready" : "locked";
}

// Returns the key password in plain text, so the caller then holds a secret.
Result<std::string> IssuingKeyPassword(Store& store, std::string_view rootPassword) {
  return UnwrapKeyPassword(store, rootPassword);
}

// Covers just the unlocked intermediates, since signing a CRL needs the key. One failure is logged
// and the rest still get their turn.
void RefreshIntermediateCrls(Store& store, int64_t now) {
  std::vector<Issuer> issuers;
  {
    Unlocked& u = State();
    std::lock_guard lock(u.mu);
    // Copied out so that the signing and store work below run without the lock, which lookups for
    // issuance need too.
    for (const auto& [id, issuer] : u.issuers) issuers.push_back(issuer);
  }
  for (const Issuer& issuer : issuers) {
    auto refreshed = RefreshCrlIfStale(store, issuer, now, kIntermediateCrlLifetimeSeconds);
    if (!refreshed) {
      log::Printf("issuing: the CRL of " + issuer.Crl().id() +
                  " cannot be signed: " + refreshed.error());
    }
  }
}

int64_t CrlLifetimeOf(Store& store, const CrlOf& whose) {
  switch (whose.kind()) {
    case CrlOf::Kind::kIntermediate:
      return kIntermediateCrlLifetimeSeconds;
    case CrlOf::Kind::kRoot:
      // The root's lifetime depends on whether its key is offline at the time of the call, so the
      // answer can change between calls.
      return RootOffline(store) ? kOfflineRootCrlLifetimeSeconds : crt::kCrlLifetimeSeconds;
    case CrlOf::Kind::kAcme:
      break;
  }
  return crt::kCrlLifetimeSeconds;
}

}  // namespace vantro::ca

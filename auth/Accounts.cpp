// Accounts: kept in the store, read once and then held here, so the guard's
// question "do accounts exist?" costs no file read. Every change goes through
// this file under one lock, which makes "the last admin stays" a check that
// cannot race.
#include <mutex>

#include "auth/auth.h"
#include "auth/internal.h"
#include "ca/ca.h"
#include "log/log.h"
#include "utils/wiped.h"

namespace vantro::auth {
namespace {

std::mutex mutex;
std::optional<std::vector<ca::AccountRecord>>& Cache() {
  static auto* cache = new std::optional<std::vector<ca::AccountRecord>>();
  return *cache;
}

// The accounts, loaded on first use. A store that cannot be read counts as
// one with accounts (fail closed: the root password then logs nobody in).
Result<std::vector<ca::AccountRecord>*> LoadedLocked() {
  auto& cache = Cache();
  if (!cache) {
    auto read = ca::Files().ListAccounts();
    if (!read) return Fail(read.error());
    cache = std::move(*read);
  }
  return &*cache;
}

ca::AccountRecord* FindLocked(std::vector<ca::AccountRecord>& all, std::string_view name) {
  for (auto& a : all) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Result<void> SaveLocked(const ca::AccountRecord& a) {
  auto put = ca::Files().PutAccount(a);
  if (!put) {
    Cache().reset();  // read again: the file is what counts
    return put;
  }
  auto all = LoadedLocked();
  if (!all) return Fail(all.error());
  if (auto* found = FindLocked(**all, a.name)) {
    *found = a;
  } else {
    (*all)->push_back(a);
  }
  return {};
}

size_t AdminsLocked(const std::vector<ca::AccountRecord>& all) {
  size_t n = 0;
  for (const auto& a : all) n += a.role == "admin";
  return n;
}

Result<void> CheckPassword(std::string_view password) {
  if (password.size() < kMinPasswordLength) {
    return Fail(
        "password too short: at least " + std::to_string(kMinPasswordLength) + " characters",
        ErrorKind::kInvalidInput);
  }
  if (password.size() > kMaxPasswordLength) {
    return Fail("password too long", ErrorKind::kInvalidInput);
  }
  return {};
}

// Ends what the account could still do: its sessions, and its tokens when
// withTokens.
void EndAccess(std::string_view name, bool withTokens) {
  EndSessionsOf(name);
  if (!withTokens) return;
  auto tokens = ListTokens(name);
  if (!tokens) return log::Printf("auth: tokens of a changed account: " + tokens.error().text());
  for (const auto& t : *tokens) (void)DeleteToken(t.name, std::nullopt);
}

// A hash to check unknown names against, so a login takes as long for a
// name that does not exist.
const std::string& DummyHash() {
  static const std::string hash = [] {
    auto h = internal::HashPassword("not a password of anyone");
    return h ? *h : std::string();
  }();
  return hash;
}

}  // namespace

bool IsAccountName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  // "root-password" and "token:…" name other principals in the audit log.
  return name != kRootPasswordUser;
}

bool AccountsExist() {
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) {
    log::Printf("auth: accounts cannot be read: " + all.error().text());
    return true;
  }
  return !(*all)->empty();
}

Result<void> CreateAccount(std::string_view name, std::string_view password, Role role) {
  if (!IsAccountName(name)) {
    return Fail("invalid account name: 1 to 64 of A-Z a-z 0-9 . _ @ -", ErrorKind::kInvalidInput);
  }
  if (auto ok = CheckPassword(password); !ok) return ok;
  auto hash = internal::HashPassword(password);
  if (!hash) return Fail(hash.error());
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return Fail(all.error());
  if (FindLocked(**all, name)) return Fail("account already exists", ErrorKind::kAlreadyExists);
  if ((*all)->size() >= kMaxAccounts) return Fail("too many accounts", ErrorKind::kForbidden);
  // The first account must be able to manage the others.
  if ((*all)->empty() && role != Role::kAdmin) {
    return Fail("the first account must have the role admin", ErrorKind::kInvalidInput);
  }
  ca::AccountRecord a;
  a.name = name;
  a.role = RoleName(role);
  a.passwordHash = *hash;
  a.created = internal::Now();
  return SaveLocked(a);
}

Result<std::vector<AccountInfo>> ListAccounts() {
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return Fail(all.error());
  std::vector<AccountInfo> out;
  for (const auto& a : **all) {
    out.push_back(AccountInfo{a.name, ParseRole(a.role).value_or(Role::kViewer), a.created,
                              a.lastLogin, a.totpConfirmed});
  }
  return out;
}

Result<void> DeleteAccount(std::string_view name) {
  {
    std::lock_guard lock(mutex);
    auto all = LoadedLocked();
    if (!all) return Fail(all.error());
    auto* a = FindLocked(**all, name);
    if (!a) return Fail("account not found", ErrorKind::kNotFound);
    if (a->role == "admin" && AdminsLocked(**all) == 1) {
      return Fail("the last admin cannot be deleted", ErrorKind::kForbidden);
    }
    if (auto removed = ca::Files().RemoveAccount(name); !removed) {
      Cache().reset();
      return removed;
    }
    std::erase_if(**all, [&](const ca::AccountRecord& r) { return r.name == name; });
  }
  EndAccess(name, true);
  return {};
}

Result<void> SetRole(std::string_view name, Role role) {
  bool demoted = false;
  {
    std::lock_guard lock(mutex);
    auto all = LoadedLocked();
    if (!all) return Fail(all.error());
    auto* a = FindLocked(**all, name);
    if (!a) return Fail("account not found", ErrorKind::kNotFound);
    const Role old = ParseRole(a->role).value_or(Role::kViewer);
    if (old == role) return {};
    if (old == Role::kAdmin && AdminsLocked(**all) == 1) {
      return Fail("the last admin cannot be demoted", ErrorKind::kForbidden);
    }
    demoted = role < old;
    ca::AccountRecord changed = *a;
    changed.role = RoleName(role);
    if (auto saved = SaveLocked(changed); !saved) return saved;
  }
  // Sessions carry the role they began with.
  EndAccess(name, demoted);
  return {};
}

Result<void> SetPassword(std::string_view name, std::string_view password) {
  if (auto ok = CheckPassword(password); !ok) return ok;
  auto hash = internal::HashPassword(password);
  if (!hash) return Fail(hash.error());
  {
    std::lock_guard lock(mutex);
    auto all = LoadedLocked();
    if (!all) return Fail(all.error());
    auto* a = FindLocked(**all, name);
    if (!a) return Fail("account not found", ErrorKind::kNotFound);
    ca::AccountRecord changed = *a;
    changed.passwordHash = *hash;
    if (auto saved = SaveLocked(changed); !saved) return saved;
  }
  EndSessionsOf(name);
  return {};
}

Result<Principal> CheckAccountPassword(std::string_view name, std::string_view password) {
  std::string stored;
  Principal who;
  {
    std::lock_guard lock(mutex);
    auto all = LoadedLocked();
    if (!all) return Fail(all.error());
    if (auto* a = FindLocked(**all, name)) {
      stored = a->passwordHash;
      who = Principal{a->name, ParseRole(a->role).value_or(Role::kViewer)};
    }
  }
  const bool known = !stored.empty();
  auto matches = internal::PasswordMatches(known ? stored : DummyHash(), password);
  if (!matches) return Fail(matches.error());
  if (!known || !*matches || password.empty()) {
    return Fail("incorrect password", ErrorKind::kUnauthorized);
  }
  return who;
}

void NoteLogin(std::string_view name) {
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return;
  if (auto* a = FindLocked(**all, name)) {
    ca::AccountRecord changed = *a;
    changed.lastLogin = internal::Now();
    if (auto saved = SaveLocked(changed); !saved) {
      log::Printf("auth: last login not recorded: " + saved.error().text());
    }
  }
}

// ---- The second factor's records (the codes themselves: Totp.cpp) ----

bool HasSecondFactor(std::string_view name) {
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return true;  // fail closed: Basic refused
  auto* a = FindLocked(**all, name);
  return a && a->totpConfirmed;
}

namespace internal {

// Runs edit on a copy of the account and stores the result when it returns
// an empty Result.
Result<void> EditAccount(std::string_view name,
                         const std::function<Result<void>(ca::AccountRecord&)>& edit) {
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return Fail(all.error());
  auto* a = FindLocked(**all, name);
  if (!a) return Fail("account not found", ErrorKind::kNotFound);
  ca::AccountRecord changed = *a;
  utils::Wiped wipe{changed.totpSecret};
  if (auto ok = edit(changed); !ok) return ok;
  return SaveLocked(changed);
}

}  // namespace internal

}  // namespace vantro::auth

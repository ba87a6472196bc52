// ACME accounts (RFC 8555, section 7.3), one JSON file each under
// root/acme/accounts/, written atomically; read once into memory on first use,
// where they are found by identifier and by key thumbprint.
#include <dirent.h>

#include <boost/json/serialize.hpp>
#include <cctype>
#include <map>

#include "acme/internal.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::acme::internal {
namespace {

struct Table {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, Account, std::less<>> byId;
  std::map<std::string, std::string, std::less<>> idByThumbprint;
};

Table& Accounts() {
  static Table t;
  return t;
}

std::optional<Account> Decode(const std::string& id, std::string_view text) {
  auto v = ParseJson(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  Account a;
  a.id = id;
  auto jwk = o.find("jwk");
  auto status = o.find("status");
  if (jwk == o.end() || !jwk->value().is_object() || status == o.end() ||
      !status->value().is_string()) {
    return std::nullopt;
  }
  a.jwk = jwk->value().get_object();
  a.status = std::string(status->value().get_string());
  if (auto c = o.find("contact"); c != o.end() && c->value().is_array()) {
    for (const auto& item : c->value().get_array()) {
      if (item.is_string()) a.contact.emplace_back(item.get_string());
    }
  }
  if (auto t = o.find("createdAt"); t != o.end() && t->value().is_int64()) {
    a.createdAt = t->value().get_int64();
  }
  auto tp = Thumbprint(a.jwk);
  if (!tp) return std::nullopt;
  a.thumbprint = *tp;
  return a;
}

std::string Encode(const Account& a) {
  boost::json::object o;
  o["jwk"] = a.jwk;
  o["status"] = a.status;
  boost::json::array contact;
  for (const auto& c : a.contact) contact.emplace_back(c);
  o["contact"] = std::move(contact);
  o["createdAt"] = a.createdAt;
  return boost::json::serialize(o) + "\n";
}

void Insert(Table& t, Account a) {
  t.idByThumbprint[a.thumbprint] = a.id;
  t.byId[a.id] = std::move(a);
}

// Called with the lock held. A file that cannot be read is logged and skipped:
// one damaged account must not take the others down.
void LoadLocked(Table& t) {
  if (t.loaded) return;
  t.loaded = true;
  auto dir = AcmePath("accounts");
  if (!dir) return;
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    std::string id(name.substr(0, name.size() - 5));
    if (!IsIdText(id)) continue;
    auto text = utils::ReadWholeFile(*dir + "/" + std::string(name));
    std::optional<Account> a = text ? Decode(id, *text) : std::nullopt;
    if (!a) {
      log::Printf("acme: skipping unreadable account " + id);
      continue;
    }
    Insert(t, std::move(*a));
  }
  ::closedir(d);
}

}  // namespace

std::optional<Account> FindAccount(std::string_view id) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  auto it = t.byId.find(id);
  if (it == t.byId.end()) return std::nullopt;
  return it->second;
}

std::optional<Account> FindAccountByThumbprint(std::string_view thumbprint) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  auto it = t.idByThumbprint.find(thumbprint);
  if (it == t.idByThumbprint.end()) return std::nullopt;
  return t.byId.at(it->second);
}

Answer<void> SaveAccount(const Account& account, bool isNew) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  if (isNew && t.idByThumbprint.contains(account.thumbprint)) {
    return Refuse(409, "malformed", "an account with this key exists already");
  }
  if (isNew && t.byId.size() >= kMaxAccounts) {
    return Refuse(429, "rateLimited", "this server holds as many accounts as it allows");
  }
  if (auto dir = EnsureAcmeDir("accounts"); !dir) return Refuse(500, "serverInternal", dir.error());
  auto path = AcmePath("accounts/" + account.id + ".json");
  if (!path) return Refuse(500, "serverInternal", path.error());
  if (auto w = utils::WriteFileAtomically(*path, Encode(account), 0600, false); !w) {
    log::Printf("acme: " + w.error());
    return Refuse(500, "serverInternal", "the account could not be stored");
  }
  Insert(t, account);
  return {};
}

Answer<void> ChangeAccountKey(const std::string& id, const boost::json::object& jwk,
                              const std::string& thumbprint) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  auto it = t.byId.find(id);
  if (it == t.byId.end()) return Refuse(400, "accountDoesNotExist", "no such account");
  if (auto other = t.idByThumbprint.find(thumbprint); other != t.idByThumbprint.end()) {
    return Refuse(409, "malformed", "the new key belongs to account " + other->second + " already");
  }
  Account updated = it->second;
  updated.jwk = jwk;
  updated.thumbprint = thumbprint;
  auto path = AcmePath("accounts/" + id + ".json");
  if (!path) return Refuse(500, "serverInternal", path.error());
  if (auto w = utils::WriteFileAtomically(*path, Encode(updated), 0600, false); !w) {
    log::Printf("acme: " + w.error());
    return Refuse(500, "serverInternal", "the account could not be stored");
  }
  t.idByThumbprint.erase(it->second.thumbprint);
  Insert(t, std::move(updated));
  return {};
}

void ResetAccounts() {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  t.loaded = false;
  t.byId.clear();
  t.idByThumbprint.clear();
}

}  // namespace vantro::acme::internal

// ACME accounts (RFC 8555, section 7.3), one record each in the store,
// written atomically; read once into memory on first use, where they are
// found by identifier and by key thumbprint.
//
// Without external account binding anyone who reaches the port can make
// accounts, so their making is bounded: per client address (IPv6: per /64)
// and in all, per hour; an account keeps only its key's defined members; and
// when the table is full, accounts unused for kAccountIdleLifetime give way,
// so the cap never closes registration for good.
#include <boost/json/serialize.hpp>
#include <deque>
#include <map>

#include "acme/internal.h"
#include "log/log.h"

namespace vantro::acme::internal {
namespace {

struct Table {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, Account, std::less<>> byId;
  std::map<std::string, std::string, std::less<>> idByThumbprint;
  // When and from which network the accounts of the last hour were made
  // (at most kAccountsPerHour entries).
  std::deque<std::pair<int64_t, std::string>> recent;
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
  // Records written before only the defined members were kept may hold more.
  auto defined = DefinedMembers(jwk->value().get_object());
  auto parsed = ParseAccountStatus(status->value().get_string());
  if (!defined || !parsed) return std::nullopt;
  a.jwk = std::move(*defined);
  a.status = *parsed;
  if (auto c = o.find("contact"); c != o.end() && c->value().is_array()) {
    for (const auto& item : c->value().get_array()) {
      if (item.is_string()) a.contact.emplace_back(item.get_string());
    }
  }
  if (auto t = o.find("createdAt"); t != o.end() && t->value().is_int64()) {
    a.createdAt = t->value().get_int64();
  }
  if (auto t = o.find("lastValidOrder"); t != o.end() && t->value().is_int64()) {
    a.lastValidOrder = t->value().get_int64();
  }
  auto tp = Thumbprint(a.jwk);
  if (!tp) return std::nullopt;
  a.thumbprint = *tp;
  return a;
}

std::string Encode(const Account& a) {
  boost::json::object o;
  o["jwk"] = a.jwk;
  o["status"] = Text(a.status);
  boost::json::array contact;
  for (const auto& c : a.contact) contact.emplace_back(c);
  o["contact"] = std::move(contact);
  o["createdAt"] = a.createdAt;
  if (a.lastValidOrder != 0) o["lastValidOrder"] = a.lastValidOrder;
  return boost::json::serialize(o) + "\n";
}

void Insert(Table& t, Account a) {
  t.idByThumbprint[a.thumbprint] = a.id;
  t.byId[a.id] = std::move(a);
}

void Erase(Table& t, std::map<std::string, Account, std::less<>>::iterator it) {
  t.idByThumbprint.erase(it->second.thumbprint);
  t.byId.erase(it);
}

Answer<void> Write(const Account& a) {
  if (auto w = WriteRecord(RecordKind::kAccount, a.id, Encode(a)); !w) {
    log::Printf("acme: " + w.error());
    return Refuse(500, "serverInternal", "the account could not be stored");
  }
  return {};
}

// Called with the lock held. A file that cannot be read is logged and skipped:
// one damaged account must not take the others down.
void LoadLocked(Table& t) {
  if (t.loaded) return;
  t.loaded = true;
  for (const std::string& id : ListRecords(RecordKind::kAccount)) {
    auto text = ReadRecord(RecordKind::kAccount, id);
    std::optional<Account> a = text ? Decode(id, *text) : std::nullopt;
    if (!a) {
      log::Printf("acme: skipping unreadable account " + id);
      continue;
    }
    Insert(t, std::move(*a));
  }
}

// Removes the accounts with no valid order (and not made) in the last
// kAccountIdleLifetime; their orders, if any, have long expired.
void PurgeIdleLocked(Table& t, int64_t now) {
  for (auto it = t.byId.begin(); it != t.byId.end();) {
    auto next = std::next(it);
    const Account& a = it->second;
    if (std::max(a.createdAt, a.lastValidOrder) + kAccountIdleLifetime < now) {
      if (auto removed = RemoveRecord(RecordKind::kAccount, a.id); removed) {
        log::Printf("acme: account " + a.id + " unused for " +
                    std::to_string(kAccountIdleLifetime / 86400) + " days, removed to make room");
        Erase(t, it);
      }
    }
    it = next;
  }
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

Answer<void> CreateAccount(const Account& account, std::string_view clientNetwork, bool bound) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  if (t.idByThumbprint.contains(account.thumbprint)) {
    return Refuse(409, "malformed", "an account with this key exists already");
  }
  const int64_t now = Now();
  while (!t.recent.empty() && t.recent.front().first + 3600 <= now) t.recent.pop_front();
  if (!bound) {
    size_t fromNetwork = 0;
    for (const auto& [when, network] : t.recent) fromNetwork += network == clientNetwork;
    if (fromNetwork >= kAccountsPerNetworkPerHour) {
      return Refuse(429, "rateLimited", "too many new accounts from this address; try again later");
    }
    if (t.recent.size() >= kAccountsPerHour) {
      return Refuse(429, "rateLimited", "too many new accounts this hour; try again later");
    }
  }
  if (t.byId.size() >= kMaxAccounts) PurgeIdleLocked(t, now);
  if (t.byId.size() >= kMaxAccounts) {
    return Refuse(429, "rateLimited", "this server holds as many accounts as it allows");
  }
  if (auto w = Write(account); !w) return w;
  if (!bound) t.recent.emplace_back(now, std::string(clientNetwork));
  Insert(t, account);
  return {};
}

Answer<void> SaveAccount(const Account& account) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  if (!t.byId.contains(account.id)) return Refuse(400, "accountDoesNotExist", "no such account");
  if (auto w = Write(account); !w) return w;
  Insert(t, account);
  return {};
}

void DeleteAccount(const std::string& id) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  auto it = t.byId.find(id);
  if (it == t.byId.end()) return;
  if (auto removed = RemoveRecord(RecordKind::kAccount, id); !removed) {
    log::Printf("acme: " + removed.error());
  }
  Erase(t, it);
}

void NoteValidOrder(const std::string& accountId, int64_t when) {
  Table& t = Accounts();
  std::lock_guard lock(t.mu);
  LoadLocked(t);
  auto it = t.byId.find(accountId);
  if (it == t.byId.end()) return;
  // Days are what the purge counts: one write a day at most.
  if (when - it->second.lastValidOrder < 86400) return;
  Account updated = it->second;
  updated.lastValidOrder = when;
  if (Write(updated)) it->second = std::move(updated);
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
  auto defined = DefinedMembers(jwk);
  if (!defined) return std::unexpected(defined.error());
  Account updated = it->second;
  updated.jwk = std::move(*defined);
  updated.thumbprint = thumbprint;
  if (auto w = Write(updated); !w) return w;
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
  t.recent.clear();
}

}  // namespace vantro::acme::internal

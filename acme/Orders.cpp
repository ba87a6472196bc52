// Orders and their authorizations (RFC 8555, sections 7.1.3 and 7.1.4): a
// table in memory, each order with its authorizations recorded in the store
// on every change, so a restart in the middle of an order answers as before.
// They live kOrderLifetime (hours) and are then forgotten and their records
// removed. Their number is bounded in total and per account; a full table
// takes room from the newest account holding unfinished orders (internal.h
// says why).
#include <condition_variable>
#include <map>

#include "acme/internal.h"
#include "log/log.h"

namespace vantro::acme::internal {
namespace {

struct Table {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, Order, std::less<>> orders;
  std::map<std::string, Authz, std::less<>> authzs;
  std::condition_variable settled;  // a challenge left "processing"
};

Table& Orders() {
  static Table t;
  return t;
}

AuthzList AuthzsOf(const Table& t, const Order& o) {
  AuthzList list;
  list.reserve(o.authzIds.size());
  for (const std::string& id : o.authzIds) {
    if (auto it = t.authzs.find(id); it != t.authzs.end()) list.push_back(&it->second);
  }
  return list;
}

// Writes the order's record; a failure is logged, the table stays as it is
// (the answer reflects the change; only a restart would lose it).
Result<void> Record(const Table& t, const Order& o) {
  std::vector<Authz> authzs;
  for (const Authz* a : AuthzsOf(t, o)) authzs.push_back(*a);
  auto written = WriteRecord(RecordKind::kOrder, o.id, EncodeOrderRecord(o, authzs));
  if (!written) log::Printf("acme: order " + o.id + " not recorded: " + written.error());
  return written;
}

void Forget(Table& t, std::map<std::string, Order, std::less<>>::iterator it) {
  for (const std::string& a : it->second.authzIds) t.authzs.erase(a);
  if (auto removed = RemoveRecord(RecordKind::kOrder, it->first); !removed) {
    log::Printf("acme: " + removed.error());
  }
  t.orders.erase(it);
}

void DropExpiredLocked(Table& t, int64_t now) {
  for (auto it = t.orders.begin(); it != t.orders.end();) {
    auto next = std::next(it);
    if (it->second.expires <= now) Forget(t, it);
    it = next;
  }
}

// The validations that were running when the server stopped, to run again.
struct Resume {
  Authz authz;
  size_t index;
};

// Called with the lock held. A record that cannot be read is logged and
// left alone: one damaged order must not take the others down.
std::vector<Resume> LoadLocked(Table& t) {
  std::vector<Resume> resume;
  if (t.loaded) return resume;
  t.loaded = true;
  const int64_t now = Now();
  for (const std::string& id : ListRecords(RecordKind::kOrder)) {
    auto text = ReadRecord(RecordKind::kOrder, id);
    auto record = text ? DecodeOrderRecord(id, *text) : std::nullopt;
    if (!record) {
      log::Printf("acme: skipping unreadable order " + id);
      continue;
    }
    auto& [order, authzs] = *record;
    if (order.expires <= now) {
      (void)RemoveRecord(RecordKind::kOrder, id);
      continue;
    }
    if (t.orders.size() >= kMaxOrders || t.authzs.size() + authzs.size() > kMaxAuthzs) continue;
    for (Authz& a : authzs) {
      for (size_t i = 0; i < a.challenges.size(); ++i) {
        if (a.challenges[i].status == ChallengeStatus::kProcessing) resume.push_back({a, i});
      }
      t.authzs[a.id] = std::move(a);
    }
    t.orders[id] = std::move(order);
  }
  return resume;
}

// The table, read from the store on first use; validations cut short by a
// restart are queued again (outside the lock: their outcome takes it).
Table& Loaded() {
  Table& t = Orders();
  std::vector<Resume> resume;
  {
    std::lock_guard lock(t.mu);
    resume = LoadLocked(t);
  }
  for (Resume& r : resume) {
    auto account = FindAccount(r.authz.accountId);
    if (!account || !QueueValidation(r.authz, r.index, account->thumbprint)) {
      SetChallengePending(r.authz.id, r.index);
    }
  }
  return t;
}

Challenge* FindChallengeLocked(Table& t, const std::string& authzId, size_t index) {
  auto az = t.authzs.find(authzId);
  if (az == t.authzs.end() || index >= az->second.challenges.size()) return nullptr;
  return &az->second.challenges[index];
}

OrderView ViewLocked(const Table& t, const Order& o, int64_t now) {
  const AuthzList authzs = AuthzsOf(t, o);
  return OrderView{o, StatusOf(o, authzs, now), WhyInvalid(o, authzs, now)};
}

void RecordAuthzLocked(Table& t, const std::string& authzId) {
  auto az = t.authzs.find(authzId);
  if (az == t.authzs.end()) return;
  if (auto o = t.orders.find(az->second.orderId); o != t.orders.end()) (void)Record(t, o->second);
}

// The order whose removal makes room for the caller's: the newest one of the
// account created last among those holding unfinished orders, when that
// account is newer than the caller's. Valid orders and those being finalized
// are never taken.
std::map<std::string, Order, std::less<>>::iterator VictimLocked(Table& t, const Account& caller,
                                                                 int64_t now) {
  auto victim = t.orders.end();
  auto newer = [](const Order& a, const Order& b) {
    if (a.accountCreatedAt != b.accountCreatedAt) return a.accountCreatedAt > b.accountCreatedAt;
    if (a.accountId != b.accountId) return a.accountId > b.accountId;
    return a.expires > b.expires;
  };
  for (auto it = t.orders.begin(); it != t.orders.end(); ++it) {
    const OrderStatus s = StatusOf(it->second, AuthzsOf(t, it->second), now);
    if (s == OrderStatus::kValid || s == OrderStatus::kProcessing) continue;
    if (victim == t.orders.end() || newer(it->second, victim->second)) victim = it;
  }
  if (victim == t.orders.end()) return victim;
  const Order& v = victim->second;
  const bool callerIsOlder = caller.createdAt != v.accountCreatedAt
                                 ? caller.createdAt < v.accountCreatedAt
                                 : caller.id < v.accountId;
  return callerIsOlder ? victim : t.orders.end();
}

Authz NewAuthz(const Account& account, const std::string& orderId, const Identifier& id,
               int64_t expires) {
  Authz az;
  az.id = RandomToken(16);
  az.accountId = account.id;
  az.orderId = orderId;
  az.identifier = id;
  az.expires = expires;
  // A wildcard is authorized for its base name and only through DNS
  // (RFC 8555, 7.1.3); addresses have no DNS challenge.
  std::vector<ChallengeType> types = {ChallengeType::kHttp01, ChallengeType::kTlsAlpn01,
                                      ChallengeType::kDns01};
  if (id.value.starts_with("*.")) {
    az.identifier.value = id.value.substr(2);
    az.wildcard = true;
    types = {ChallengeType::kDns01};
  } else if (id.type == "ip") {
    types = {ChallengeType::kHttp01, ChallengeType::kTlsAlpn01};
  }
  for (ChallengeType type : types) {
    Challenge c;
    c.type = type;
    c.token = RandomToken(32);
    az.challenges.push_back(std::move(c));
  }
  return az;
}

}  // namespace

Answer<OrderView> CreateOrder(const Account& account, std::vector<Identifier> identifiers) {
  Table& t = Loaded();
  std::lock_guard lock(t.mu);
  const int64_t now = Now();
  DropExpiredLocked(t, now);
  size_t myOrders = 0, myAuthzs = 0;
  for (const auto& [id, o] : t.orders) {
    if (o.accountId != account.id) continue;
    ++myOrders;
    myAuthzs += o.authzIds.size();
  }
  if (myOrders >= kMaxOrdersPerAccount || myAuthzs + identifiers.size() > kMaxAuthzsPerAccount) {
    return Refuse(429, "rateLimited", "this account has too many orders in progress");
  }
  while (t.orders.size() >= kMaxOrders || t.authzs.size() + identifiers.size() > kMaxAuthzs) {
    auto victim = VictimLocked(t, account, now);
    if (victim == t.orders.end()) {
      return Refuse(429, "rateLimited", "too many orders in progress; try again later");
    }
    log::Printf("acme: table full, order " + victim->first + " of account " +
                victim->second.accountId + " gives way to account " + account.id);
    Forget(t, victim);
  }
  Order o;
  o.id = RandomToken(16);
  o.accountId = account.id;
  o.accountCreatedAt = account.createdAt;
  o.expires = now + kOrderLifetime;
  o.identifiers = std::move(identifiers);
  std::vector<Authz> authzs;
  for (const Identifier& id : o.identifiers) {
    authzs.push_back(NewAuthz(account, o.id, id, o.expires));
    o.authzIds.push_back(authzs.back().id);
  }
  if (auto written = WriteRecord(RecordKind::kOrder, o.id, EncodeOrderRecord(o, authzs));
      !written) {
    log::Printf("acme: " + written.error());
    return Refuse(500, "serverInternal", "the order could not be stored");
  }
  for (Authz& a : authzs) t.authzs[a.id] = std::move(a);
  t.orders[o.id] = o;
  return ViewLocked(t, o, now);
}

std::optional<OrderView> FindOrder(std::string_view id) {
  Table& t = Loaded();
  std::lock_guard lock(t.mu);
  const int64_t now = Now();
  DropExpiredLocked(t, now);
  auto it = t.orders.find(id);
  if (it == t.orders.end()) return std::nullopt;
  return ViewLocked(t, it->second, now);
}

std::optional<Authz> FindAuthz(std::string_view id) {
  Table& t = Loaded();
  std::lock_guard lock(t.mu);
  const int64_t now = Now();
  DropExpiredLocked(t, now);
  auto it = t.authzs.find(id);
  if (it == t.authzs.end()) return std::nullopt;
  Authz copy = it->second;
  copy.status = StatusOf(copy, now);
  return copy;
}

std::optional<Authz> FindAuthzOfChallenge(std::string_view challengeId) {
  auto split = SplitChallengeId(challengeId);
  if (!split) return std::nullopt;
  auto authz = FindAuthz(split->first);
  if (!authz || split->second >= authz->challenges.size()) return std::nullopt;
  return authz;
}

bool SetChallengeProcessing(const std::string& authzId, size_t index) {
  Table& t = Loaded();
  std::lock_guard lock(t.mu);
  auto az = t.authzs.find(authzId);
  Challenge* c = FindChallengeLocked(t, authzId, index);
  if (c == nullptr || !OnValidationStart(az->second, *c, Now())) return false;
  RecordAuthzLocked(t, authzId);
  return true;
}

void SetChallengePending(const std::string& authzId, size_t index) {
  Table& t = Orders();
  {
    std::lock_guard lock(t.mu);
    Challenge* c = FindChallengeLocked(t, authzId, index);
    if (c == nullptr || !OnValidationRefused(*c)) return;
    RecordAuthzLocked(t, authzId);
  }
  t.settled.notify_all();
}

void SetChallengeResult(const std::string& authzId, size_t index, bool valid,
                        std::optional<Problem> error) {
  Table& t = Orders();
  {
    std::lock_guard lock(t.mu);
    Challenge* c = FindChallengeLocked(t, authzId, index);
    if (c == nullptr ||
        !OnValidationEnd(t.authzs.find(authzId)->second, *c, valid, std::move(error), Now())) {
      return;
    }
    RecordAuthzLocked(t, authzId);
  }
  t.settled.notify_all();
}

bool WaitChallengeSettled(const std::string& authzId, size_t index,
                          std::chrono::steady_clock::time_point deadline) {
  Table& t = Orders();
  std::unique_lock lock(t.mu);
  return t.settled.wait_until(lock, deadline, [&] {
    const Challenge* c = FindChallengeLocked(t, authzId, index);
    return c == nullptr || c->status != ChallengeStatus::kProcessing;
  });
}

bool BeginFinalize(const std::string& orderId) {
  Table& t = Loaded();
  std::lock_guard lock(t.mu);
  auto it = t.orders.find(orderId);
  if (it == t.orders.end()) return false;
  // Not recorded: after a restart a finalization cut short is ready again.
  return OnFinalizeStart(it->second, AuthzsOf(t, it->second), Now());
}

void EndFinalize(const std::string& orderId, const std::string& certId,
                 std::optional<Problem> error) {
  Table& t = Orders();
  std::string account;
  {
    std::lock_guard lock(t.mu);
    auto it = t.orders.find(orderId);
    if (it == t.orders.end() || !OnFinalizeEnd(it->second, certId, std::move(error))) return;
    if (it->second.finalization == Finalization::kNone) return;  // ready again, as recorded
    (void)Record(t, it->second);
    if (it->second.finalization == Finalization::kDone) account = it->second.accountId;
  }
  // The accounts' lock is never taken inside this table's (nor the other way).
  if (!account.empty()) NoteValidOrder(account, Now());
}

bool DeactivateAuthz(const std::string& authzId) {
  Table& t = Loaded();
  std::lock_guard lock(t.mu);
  auto az = t.authzs.find(authzId);
  if (az == t.authzs.end() || !OnDeactivate(az->second, Now())) return false;
  RecordAuthzLocked(t, authzId);
  return true;
}

std::vector<std::string> OrdersOf(std::string_view accountId) {
  Table& t = Loaded();
  std::lock_guard lock(t.mu);
  DropExpiredLocked(t, Now());
  std::vector<std::string> out;
  for (const auto& [id, o] : t.orders) {
    if (o.accountId == accountId) out.push_back(id);
  }
  return out;
}

void ResetOrders() {
  Table& t = Orders();
  {
    std::lock_guard lock(t.mu);
    t.loaded = false;
    t.orders.clear();
    t.authzs.clear();
  }
  t.settled.notify_all();
}

}  // namespace vantro::acme::internal

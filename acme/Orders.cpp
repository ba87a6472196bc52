// Orders and their authorizations (RFC 8555, sections 7.1.3 and 7.1.4), kept
// in memory only: they expire after a day, and their number is bounded in
// total and per account, so a client cannot grow the table without limit. A
// restart forgets them; clients recover by ordering again.
#include <condition_variable>
#include <map>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, Order, std::less<>> orders;
  std::map<std::string, Authz, std::less<>> authzs;
  std::map<std::string, std::string, std::less<>> authzOfChallenge;
  std::condition_variable settled;  // a challenge left "processing"
};

Table& State() {
  static Table t;
  return t;
}

void DropExpiredLocked(Table& t, int64_t now) {
  for (auto it = t.orders.begin(); it != t.orders.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    for (const std::string& a : it->second.authzIds) {
      if (auto az = t.authzs.find(a); az != t.authzs.end()) {
        for (const Challenge& c : az->second.challenges) t.authzOfChallenge.erase(c.id);
        t.authzs.erase(az);
      }
    }
    it = t.orders.erase(it);
  }
}

// pending → ready once every authorization is valid; invalid when one failed.
void RefreshLocked(Table& t, Order& o) {
  if (o.status != "pending") return;
  bool allValid = true;
  for (const std::string& a : o.authzIds) {
    auto az = t.authzs.find(a);
    if (az == t.authzs.end()) return;
    if (az->second.status == "invalid" || az->second.status == "deactivated") {
      o.status = "invalid";
      o.error = Problem{403, "unauthorized",
                        "authorization for " + az->second.identifier.value + " failed"};
      return;
    }
    allValid = allValid && az->second.status == "valid";
  }
  if (allValid) o.status = "ready";
}

Challenge* FindChallengeLocked(Table& t, const std::string& authzId,
                               const std::string& challengeId) {
  auto az = t.authzs.find(authzId);
  if (az == t.authzs.end()) return nullptr;
  for (Challenge& c : az->second.challenges) {
    if (c.id == challengeId) return &c;
  }
  return nullptr;
}

}  // namespace

Answer<Order> CreateOrder(const std::string& accountId, std::vector<Identifier> identifiers) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  const int64_t now = Now();
  DropExpiredLocked(t, now);
  if (t.orders.size() >= kMaxOrders) {
    return Refuse(429, "rateLimited", "too many orders in progress; try again later");
  }
  size_t mine = 0;
  for (const auto& [id, o] : t.orders) mine += o.accountId == accountId;
  if (mine >= kMaxOrdersPerAccount) {
    return Refuse(429, "rateLimited", "this account has too many orders in progress");
  }
  Order o;
  o.id = RandomToken(16);
  o.accountId = accountId;
  o.expires = now + kOrderLifetime;
  o.identifiers = std::move(identifiers);
  for (const Identifier& id : o.identifiers) {
    Authz az;
    az.id = RandomToken(16);
    az.accountId = accountId;
    az.identifier = id;
    az.expires = o.expires;
    // A wildcard is authorized for its base name and only through DNS
    // (RFC 8555, 7.1.3); addresses have no DNS challenge.
    std::vector<const char*> types = {"http-01", "tls-alpn-01", "dns-01"};
    if (id.value.starts_with("*.")) {
      az.identifier.value = id.value.substr(2);
      az.wildcard = true;
      types = {"dns-01"};
    } else if (id.type == "ip") {
      types = {"http-01", "tls-alpn-01"};
    }
    for (const char* type : types) {
      Challenge c;
      c.id = RandomToken(16);
      c.type = type;
      c.token = RandomToken(32);
      t.authzOfChallenge[c.id] = az.id;
      az.challenges.push_back(std::move(c));
    }
    o.authzIds.push_back(az.id);
    t.authzs[az.id] = std::move(az);
  }
  t.orders[o.id] = o;
  return o;
}

std::optional<Order> FindOrder(std::string_view id) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  DropExpiredLocked(t, Now());
  auto it = t.orders.find(id);
  if (it == t.orders.end()) return std::nullopt;
  RefreshLocked(t, it->second);
  return it->second;
}

std::optional<Authz> FindAuthz(std::string_view id) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  DropExpiredLocked(t, Now());
  auto it = t.authzs.find(id);
  if (it == t.authzs.end()) return std::nullopt;
  return it->second;
}

std::optional<Authz> FindAuthzOfChallenge(std::string_view challengeId) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  DropExpiredLocked(t, Now());
  auto it = t.authzOfChallenge.find(challengeId);
  if (it == t.authzOfChallenge.end()) return std::nullopt;
  auto az = t.authzs.find(it->second);
  if (az == t.authzs.end()) return std::nullopt;
  return az->second;
}

bool SetChallengeProcessing(const std::string& authzId, const std::string& challengeId) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  auto az = t.authzs.find(authzId);
  if (az == t.authzs.end() || az->second.status != "pending") return false;
  Challenge* c = FindChallengeLocked(t, authzId, challengeId);
  if (c == nullptr || c->status != "pending") return false;
  c->status = "processing";
  return true;
}

void SetChallengePending(const std::string& authzId, const std::string& challengeId) {
  Table& t = State();
  {
    std::lock_guard lock(t.mu);
    Challenge* c = FindChallengeLocked(t, authzId, challengeId);
    if (c == nullptr || c->status != "processing") return;
    c->status = "pending";
  }
  t.settled.notify_all();
}

void SetChallengeResult(const std::string& authzId, const std::string& challengeId, bool valid,
                        std::optional<Problem> error) {
  Table& t = State();
  {
    std::lock_guard lock(t.mu);
    Challenge* c = FindChallengeLocked(t, authzId, challengeId);
    // Only the validation that set it processing settles it.
    if (c == nullptr || c->status != "processing") return;
    c->status = valid ? "valid" : "invalid";
    if (valid) c->validated = Now();
    c->error = std::move(error);
    // An authorization the client deactivated meanwhile stays deactivated.
    Authz& az = t.authzs.find(authzId)->second;
    if (az.status == "pending") az.status = valid ? "valid" : "invalid";
  }
  t.settled.notify_all();
}

bool WaitChallengeSettled(const std::string& authzId, const std::string& challengeId,
                          std::chrono::steady_clock::time_point deadline) {
  Table& t = State();
  std::unique_lock lock(t.mu);
  return t.settled.wait_until(lock, deadline, [&] {
    const Challenge* c = FindChallengeLocked(t, authzId, challengeId);
    return c == nullptr || c->status != "processing";
  });
}

bool BeginFinalize(const std::string& orderId) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  auto it = t.orders.find(orderId);
  if (it == t.orders.end()) return false;
  RefreshLocked(t, it->second);
  if (it->second.status != "ready") return false;
  it->second.status = "processing";
  return true;
}

void EndFinalize(const std::string& orderId, const std::string& certId,
                 std::optional<Problem> error) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  auto it = t.orders.find(orderId);
  if (it == t.orders.end()) return;
  if (error) {
    // A refused CSR leaves the order ready, so the client may send a better
    // one; a failure of ours ends the order.
    it->second.status = error->type == "badCSR" ? "ready" : "invalid";
    if (error->type != "badCSR") it->second.error = std::move(error);
    return;
  }
  it->second.status = "valid";
  it->second.certId = certId;
}

bool DeactivateAuthz(const std::string& authzId) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  auto az = t.authzs.find(authzId);
  if (az == t.authzs.end() || (az->second.status != "pending" && az->second.status != "valid")) {
    return false;
  }
  az->second.status = "deactivated";
  return true;
}

std::vector<std::string> OrdersOf(std::string_view accountId) {
  Table& t = State();
  std::lock_guard lock(t.mu);
  DropExpiredLocked(t, Now());
  std::vector<std::string> out;
  for (const auto& [id, o] : t.orders) {
    if (o.accountId == accountId) out.push_back(id);
  }
  return out;
}

void ResetOrders() {
  Table& t = State();
  {
    std::lock_guard lock(t.mu);
    t.orders.clear();
    t.authzs.clear();
    t.authzOfChallenge.clear();
  }
  t.settled.notify_all();
}

}  // namespace vantro::acme::internal

// Anti-replay nonces (RFC 8555, section 6.5): random, single use, expiring,
// and bounded: beyond the bound the oldest are forgotten, so a client that
// asks for nonces without using them cannot grow the table; a client whose
// nonce was dropped gets badNonce and retries with the fresh one it carries.
#include <deque>
#include <unordered_map>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, int64_t> expiry;
  std::deque<std::string> order;  // issue order, for eviction
};

Table& Nonces() {
  static Table t;
  return t;
}

}  // namespace

std::string IssueNonce() {
  std::string nonce = RandomToken(16);
  Table& t = Nonces();
  std::lock_guard lock(t.mu);
  const int64_t now = Now();
  while (!t.order.empty() && (t.order.size() >= kMaxNonces || !t.expiry.contains(t.order.front()) ||
                              t.expiry[t.order.front()] <= now)) {
    t.expiry.erase(t.order.front());
    t.order.pop_front();
  }
  t.expiry[nonce] = now + kNonceLifetime;
  t.order.push_back(nonce);
  return nonce;
}

bool ConsumeNonce(std::string_view nonce) {
  Table& t = Nonces();
  std::lock_guard lock(t.mu);
  auto it = t.expiry.find(std::string(nonce));
  if (it == t.expiry.end()) return false;
  const bool fresh = it->second > Now();
  t.expiry.erase(it);  // its entry in `order` is skipped when it comes up
  return fresh;
}

}  // namespace vantro::acme::internal

// Password attempts per client address (IPv6: per /64): five failures are
// free, then each further attempt must wait twice as long as the one before
// (1 s, 2 s, 4 s …) up to a minute. The table is bounded; when full, clients
// that may try again now give way first, then the one whose last failure is
// oldest.
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "auth/auth.h"
#include "auth/internal.h"
#include "log/log.h"

namespace vantro::auth {
namespace {

using internal::Clock;

struct Failures {
  int count = 0;
  Clock::time_point last;
};

std::mutex mutex;
std::map<std::string, Failures, std::less<>>& Table() {
  static auto* table = new std::map<std::string, Failures, std::less<>>();
  return *table;
}

std::string Key(std::string_view client) { return ClientNetwork(client); }

std::chrono::seconds WaitAfter(int count) {
  if (count < kFreeFailures) return std::chrono::seconds(0);
  const int doublings = std::min(count - kFreeFailures, 6);  // 2^6 > 60
  return std::chrono::seconds(std::min(1 << doublings, kMaxWaitSeconds));
}

bool MayTryNow(const Failures& f, Clock::time_point now) {
  return now - f.last >= WaitAfter(f.count);
}

void MakeRoom(Clock::time_point now) {
  auto& table = Table();
  std::erase_if(table, [&](const auto& entry) {
    return entry.second.count < kFreeFailures || MayTryNow(entry.second, now);
  });
  while (table.size() >= kMaxThrottledClients) {
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    table.erase(oldest);
  }
}

}  // namespace

std::optional<int> ThrottleWait(std::string_view client) {
  if (!RequireLogin()) return std::nullopt;
  const auto now = Clock::now();
  std::lock_guard lock(mutex);
  auto it = Table().find(Key(client));
  if (it == Table().end() || MayTryNow(it->second, now)) return std::nullopt;
  const auto left = WaitAfter(it->second.count) - (now - it->second.last);
  // Whole seconds, rounded up, so that a client waiting exactly that long is
  // let in.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return static_cast<int>(std::max<long long>(1, seconds));
}

void RecordFailure(std::string_view client, std::string_view what) {
  log::Printf("auth: " + std::string(what) + " from " + std::string(client));
  if (!RequireLogin()) return;
  const auto now = Clock::now();
  std::lock_guard lock(mutex);
  const std::string key = Key(client);
  auto it = Table().find(key);
  if (it == Table().end()) {
    if (Table().size() >= kMaxThrottledClients) MakeRoom(now);
    it = Table().emplace(key, Failures{}).first;
  }
  it->second.count = std::min(it->second.count + 1, 1000);
  it->second.last = now;
}

void RecordSuccess(std::string_view client) {
  const std::string key = Key(client);
  std::lock_guard lock(mutex);
  if (auto it = Table().find(key); it != Table().end()) Table().erase(it);
}

}  // namespace vantro::auth

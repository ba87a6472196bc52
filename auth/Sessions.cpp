// Sessions: in memory, bounded, expiring after an idle time and an absolute
// age. The table keys on the token's hash.
#include <map>
#include <mutex>

#include "auth/auth.h"
#include "auth/internal.h"
#include "config/config.h"

namespace vantro::auth {
namespace {

using internal::Clock;

struct Session {
  Clock::time_point created;
  Clock::time_point lastUsed;
  Principal who;
};

std::mutex mutex;
std::map<std::string, Session>& Table() {
  static auto* table = new std::map<std::string, Session>();
  return *table;
}

bool Expired(const Session& s, Clock::time_point now) {
  return now - s.lastUsed >= SessionIdleLimit() || now - s.created >= SessionMaxAge();
}

// Makes room for one more session: expired ones go first, then the one used
// least recently.
void MakeRoom(Clock::time_point now) {
  auto& table = Table();
  std::erase_if(table, [&](const auto& entry) { return Expired(entry.second, now); });
  while (table.size() >= kMaxSessions) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    table.erase(oldest);
  }
}

}  // namespace

std::chrono::seconds SessionIdleLimit() {
  return config::Current().test.sessionIdle.value_or(std::chrono::minutes(30));
}

std::chrono::seconds SessionMaxAge() {
  return config::Current().test.sessionMax.value_or(std::chrono::hours(12));
}

std::string NewSession(const Principal& who) {
  std::string token = internal::RandomHex(32);
  const auto now = Clock::now();
  std::lock_guard lock(mutex);
  if (Table().size() >= kMaxSessions) MakeRoom(now);
  Table()[internal::Sha256(token)] = Session{now, now, who};
  return token;
}

std::optional<Principal> CheckSession(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string key = internal::Sha256(token);
  const auto now = Clock::now();
  // Asked before the lock: it may read the store once.
  const bool accounts = AccountsExist();
  std::lock_guard lock(mutex);
  auto it = Table().find(key);
  if (it == Table().end()) return std::nullopt;
  // Once accounts exist the root password no longer stands for a person: a
  // session it bought before then ends with the first account.
  if (Expired(it->second, now) || (accounts && it->second.who.user == kRootPasswordUser)) {
    Table().erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second.who;
}

void EndSessionsOf(std::string_view user) {
  std::lock_guard lock(mutex);
  std::erase_if(Table(), [&](const auto& entry) { return entry.second.who.user == user; });
}

void EndSession(std::string_view token) {
  if (token.empty()) return;
  const std::string key = internal::Sha256(token);
  std::lock_guard lock(mutex);
  Table().erase(key);
}

void EndAllSessions() {
  std::lock_guard lock(mutex);
  Table().clear();
}

}  // namespace vantro::auth

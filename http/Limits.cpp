#include "http/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vantro::http {
namespace {

// A positive number of seconds, fraction allowed; anything else keeps the
// default.
void ReadSeconds(const char* name, std::chrono::milliseconds& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  std::string_view s(text);
  double seconds = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400.0 * 365) {
    return;
  }
  out = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

void ReadCount(const char* name, size_t& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  std::string_view s(text);
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n == 0) return;
  out = n;
}

Limits Load() {
  Limits l;
  ReadSeconds("HEAD_TIMEOUT", l.head);
  ReadSeconds("IDLE_TIMEOUT", l.idle);
  ReadSeconds("TLS_HANDSHAKE_TIMEOUT", l.handshake);
  ReadSeconds("PROGRESS_TIMEOUT", l.progress);
  ReadCount("MAX_CONNECTIONS", l.maxConnections);
  // Descriptors the process may open bound the connections it can hold: a
  // limit above them would turn into failing accepts instead of quick refusals.
  rlimit rl{};
  // Under a tiny limit the accept loop's pause and refusal take over.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur > kSpareFds * 2) {
    l.maxConnections = std::min<size_t>(l.maxConnections, rl.rlim_cur - kSpareFds);
  }
  return l;
}

}  // namespace

const Limits& CurrentLimits() {
  static const Limits limits = Load();
  return limits;
}

}  // namespace vantro::http

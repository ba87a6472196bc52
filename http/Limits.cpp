#include "http/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace vantro::http {
namespace {

template <class T>
void Override(const std::optional<T>& setting, T& out) {
  if (setting) out = *setting;
}

Limits Load() {
  Limits l;
  const config::Config& c = config::Current();
  Override(c.headTimeout, l.head);
  Override(c.idleTimeout, l.idle);
  Override(c.handshakeTimeout, l.handshake);
  Override(c.progressTimeout, l.progress);
  Override(c.maxConnections, l.maxConnections);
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

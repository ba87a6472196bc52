// The one-time setup code: before a root exists there is no password, so a
// client proves it can read the server's output. A client on this machine
// needs it too (any local account could otherwise take the CA), unless
// SETUP_FROM_LOOPBACK=true.

#include <mutex>

#include "auth/auth.h"
#include "auth/internal.h"
#include "log/log.h"
#include "utils/wiped.h"

namespace vantro::auth {
namespace {

std::mutex mutex;
std::string code;  // empty: none

}  // namespace

void AnnounceSetupCode() {
  if (!RequireLogin() || RootExists()) return;
  // 80 bits in five groups of four hex digits: typed from a terminal, never
  // guessed within the throttled attempts.
  const std::string hex = internal::RandomHex(10);
  std::string fresh;
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (!fresh.empty()) fresh += '-';
    fresh += hex.substr(i, 4);
  }
  {
    std::lock_guard lock(mutex);
    code = fresh;
  }
  log::Println({"setup code (needed to create the root CA):", fresh});
}

bool SetupCodeMatches(std::string_view candidate) {
  std::lock_guard lock(mutex);
  if (code.empty() || candidate.size() != code.size()) return false;
  return CRYPTO_memcmp(candidate.data(), code.data(), code.size()) == 0;
}

void ForgetSetupCode() {
  std::lock_guard lock(mutex);
  utils::Wipe(code);
  code.clear();
}

}  // namespace vantro::auth

#include <sys/prctl.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "auth/auth.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "server/internal.h"
#include "server/server.h"

namespace vantro::server {
namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

void Run() {
  // The process holds decrypted keys and passwords in memory: no core dumps,
  // no ptrace by other processes of the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  internal::LoadAllowedHosts();
  auth::AnnounceSetupCode();
  std::optional<http::TlsFiles> tls;
  if (Setting("ENABLE_TLS") == "true") {
    tls = http::TlsFiles{Setting("CERT_FILE"), Setting("KEY_FILE")};
  }
  const std::string address = Setting("SERVER_ADDRESS") + ":" + Setting("SERVER_PORT");
  log::Fatal(http::ListenAndServe(address, internal::Guarded(&http::ServeRouted), tls));
}

}  // namespace vantro::server

#include <cstdlib>
#include <optional>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "server/server.h"

namespace vantro::server {
namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

void Run() {
  std::optional<http::TlsFiles> tls;
  if (Setting("ENABLE_TLS") == "true") {
    tls = http::TlsFiles{Setting("CERT_FILE"), Setting("KEY_FILE")};
  }
  const std::string address = Setting("SERVER_ADDRESS") + ":" + Setting("SERVER_PORT");
  log::Fatal(http::ListenAndServe(address, &http::ServeRouted, tls));
}

}  // namespace vantro::server

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "server/server.h"
#include "utils/utils.h"

namespace vantro::server {
namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The certificate and CRL over plain HTTP beside the TLS listener, on a
// thread of its own for the life of the process; failing to open it is as
// fatal as failing to open the main listener.
void StartPlainHttp(int httpsPort) {
  const std::string address = Setting("SERVER_ADDRESS") + ":" + Setting("PLAIN_HTTP_PORT");
  auto listener = http::Listen(address, std::nullopt);
  if (!listener) log::Fatal(listener.error());
  std::thread([l = std::move(*listener), httpsPort]() mutable {
    log::Fatal(l->Serve(PlainHttpHandler(httpsPort)));
  }).detach();
}

}  // namespace

void Run() {
  std::optional<http::TlsFiles> tls;
  if (Setting("ENABLE_TLS") == "true") {
    tls = http::TlsFiles{Setting("CERT_FILE"), Setting("KEY_FILE")};
  }
  const std::string address = Setting("SERVER_ADDRESS") + ":" + Setting("SERVER_PORT");
  utils::RemoveReplacementLeftovers();
  auto listener = http::Listen(address, tls);
  if (!listener) log::Fatal(listener.error());
  if (tls && !Setting("PLAIN_HTTP_PORT").empty()) StartPlainHttp((*listener)->Port());
  log::Fatal((*listener)->Serve(&http::ServeRouted));
}

}  // namespace vantro::server

#include <cstdlib>
#include <memory>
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

// The certificate and CRL over plain HTTP beside the TLS listener. Opened
// before the main listener, so that once the main port answers the plain one
// does too; failing to open it is as fatal as failing to open the main one.
std::unique_ptr<http::Listener> OpenPlainHttp() {
  const std::string address = Setting("SERVER_ADDRESS") + ":" + Setting("PLAIN_HTTP_PORT");
  auto listener = http::Listen(address, std::nullopt);
  if (!listener) log::Fatal(listener.error());
  return std::move(*listener);
}

// Serves it on a thread of its own for the life of the process.
void ServePlainHttp(std::unique_ptr<http::Listener> listener, int httpsPort) {
  std::thread([l = std::move(listener), httpsPort]() mutable {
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
  std::unique_ptr<http::Listener> plain;
  if (tls && !Setting("PLAIN_HTTP_PORT").empty()) plain = OpenPlainHttp();
  auto listener = http::Listen(address, tls);
  if (!listener) log::Fatal(listener.error());
  if (plain) ServePlainHttp(std::move(plain), (*listener)->Port());
  log::Fatal((*listener)->Serve(&http::ServeRouted));
}

}  // namespace vantro::server

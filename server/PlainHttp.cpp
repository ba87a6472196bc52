// The plain-HTTP companion of a TLS listener: what a client must be able to
// fetch before it trusts the CA (its certificate and CRL) is served as it is;
// everything else is sent to the HTTPS address with 308, which keeps the
// method and body.
#include <string>

#include "api/api.h"
#include "crt/crt.h"
#include "server/server.h"
#include "utils/utils.h"

namespace vantro::server {
namespace {

// The root certificate, DER for caIssuers (RFC 5280, 4.2.2.1) or PEM.
void RootCertificate(http::ResponseWriter& w, http::Request& r, bool pem) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto path = utils::StorePath("root/root.crt");
  if (!path) return http::Error(w, path.error(), 500);
  auto text = utils::ReadWholeFile(*path);
  if (!text) return http::Error(w, "Root certificate not found", 404);
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return http::Error(w, "failed to parse CA certificate PEM", 500);
  std::string body = pem ? crt::EncodePEM("CERTIFICATE", block->bytes)
                         : std::string(block->bytes.begin(), block->bytes.end());
  w.Header().Set("Content-Type", pem ? "application/x-pem-file" : "application/pkix-cert");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

// The host of a Host field without its port; empty when it is not a plain
// name or address (nothing else may reach the Location field).
std::string HostName(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return "";
    name = name.substr(0, close + 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name.empty()) return "";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '[' || c == ']' || c == ':';
    if (!ok) return "";
  }
  return std::string(name);
}

}  // namespace

http::Handler PlainHttpHandler(int httpsPort) {
  return [httpsPort](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/crl.der") return api::CrlDer(w, r);
    if (r.path == "/crl.pem") return api::CrlPem(w, r);
    if (r.path == "/ca.crt") return RootCertificate(w, r, false);
    if (r.path == "/ca.pem") return RootCertificate(w, r, true);
    const std::string host = HostName(r.headers.Get("Host").value_or(""));
    if (host.empty()) return http::Error(w, "Bad Request: missing or invalid Host", 400);
    std::string location = "https://" + host;
    if (httpsPort != 443) location += ":" + std::to_string(httpsPort);
    location += r.target.starts_with('/') ? r.target : "/";
    w.Header().Set("Location", location);
    http::Error(w, "Permanent Redirect", 308);
  };
}

}  // namespace vantro::server

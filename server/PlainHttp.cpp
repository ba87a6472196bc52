// The plain-HTTP companion of a TLS listener: what a client must be able to
// fetch before it trusts the CA (its certificate and the CRLs: the root's and
// the ACME intermediate's) is served as it is;
// everything else is sent to the HTTPS address with 308, which keeps the
// method and body.
#include <string>

#include "acme/acme.h"
#include "api/api.h"
#include "server/server.h"

namespace vantro::server {
namespace {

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
    if (r.path == "/ca.crt") return api::CaCertDer(w, r);
    if (r.path == "/ca.pem") return api::CaCertPem(w, r);
    // The ACME intermediate's CRL, which every leaf it issued names here.
    if (r.path == "/acme/crl.der") return acme::Serve(w, r);
    // An issuing intermediate's CRL and certificate, named in its leaves.
    if (r.path.starts_with("/crl/")) return api::IntermediateCrl(w, r);
    if (r.path.starts_with("/ca/")) return api::IntermediateCert(w, r);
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

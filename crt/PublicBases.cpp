// The two public bases: ACME clients must be sent to the HTTPS listener
// (some cannot follow the plain listener's 308), while a CRL distribution
// point or a caIssuers URL must be plain http (a relying party fetches them
// before it can check the CA's own HTTPS, and `openssl verify -crl_download`
// fetches nothing else). RFC 5280, section 4.2.1.13.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "crt/crt.h"

namespace vantro::crt {
namespace {

// Every byte outside printable ASCII as %XX (RFC 3986, 2.1).
std::string Printable(std::string_view url) {
  std::string out;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7f) {
      out += ch;
      continue;
    }
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

std::string WithPort(std::string_view scheme, std::string_view host, std::string_view port) {
  const bool usual =
      port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  return std::string(scheme) + "://" + std::string(host) + (usual ? "" : ":" + std::string(port));
}

struct Url {
  std::string scheme, host, port, rest;
};

// scheme "://" host [":" port] rest; nullopt when PUBLIC_URL has another shape.
std::optional<Url> Split(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Url u;
  for (const char c : url.substr(0, sep)) u.scheme += static_cast<char>(std::tolower(c));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  const size_t end = authority.find_first_of("/?#");
  if (end != std::string_view::npos) {
    u.rest = std::string(authority.substr(end));
    authority = authority.substr(0, end);
  }
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    u.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  return u;
}

}  // namespace

PublicSettings PublicSettings::FromEnvironment() {
  PublicSettings s;
  const config::Config& c = config::Current();
  s.publicUrl = c.publicUrl;
  s.tls = c.enableTls;
  s.serverPort = c.serverPort;
  s.plainPort = c.plainHttpPort;
  return s;
}

PublicBases DerivePublicBases(const PublicSettings& s, std::string_view host,
                              std::string_view port) {
  const bool plainListener = s.tls && !s.plainPort.empty();
  std::string publicUrl = Printable(s.publicUrl);
  // "http://ca.example:8080/" and "http://ca.example:8080" name the same place.
  while (!publicUrl.empty() && publicUrl.back() == '/') publicUrl.pop_back();
  if (publicUrl.empty()) {
    if (host.empty()) return {};
    PublicBases b;
    b.acme = WithPort(s.tls ? "https" : "http", host, port);
    b.plain = plainListener ? WithPort("http", host, s.plainPort) : b.acme;
    return b;
  }
  auto url = Split(publicUrl);
  if (!url) return {publicUrl, publicUrl};  // as written: nothing better is known
  PublicBases b{publicUrl, publicUrl};
  if (url->scheme == "https" && plainListener) b.plain = WithPort("http", url->host, s.plainPort);
  if (url->scheme == "http" && s.tls) {
    b.acme = WithPort("https", url->host, s.serverPort.empty() ? port : s.serverPort);
  }
  return b;
}

}  // namespace vantro::crt

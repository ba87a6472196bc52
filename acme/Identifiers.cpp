// Order identifiers: DNS names (RFC 8555, section 9.7.7) and IP addresses
// (RFC 8738), normalised so that the order, the CSR and the certificate all
// compare the same text, and checked against the allowed domains the
// intermediate's name constraints hold.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "acme/internal.h"

namespace vantro::acme::internal {

bool IsHostName(std::string_view name) {
  // Callers lower-case first; an upper-case letter here was never normalised.
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  return crt::IsHostName(name, {.wildcard = false, .underscore = false});
}

std::optional<std::string> CanonicalIp(std::string_view text) {
  auto octets = crt::ParseIPAddress(text);
  if (!octets) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  const int family = octets->size() == 4 ? AF_INET : AF_INET6;
  return std::string(inet_ntop(family, octets->data(), out, sizeof out));
}

bool IsPrivateIp(std::string_view canonical) {
  auto octets = crt::ParseIPAddress(canonical);
  if (!octets) return false;
  const uint8_t* b = octets->data();
  if (octets->size() == 4) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
         std::equal(b, b + 16, kLoopback);
}

Answer<Identifier> CheckIdentifier(const boost::json::value& v,
                                   const std::vector<std::string>& domains) {
  if (!v.is_object()) return Refuse(400, "malformed", "an identifier is not an object");
  const auto& o = v.get_object();
  auto type = o.find("type");
  auto value = o.find("value");
  if (type == o.end() || value == o.end() || !type->value().is_string() ||
      !value->value().is_string()) {
    return Refuse(400, "malformed", "an identifier needs type and value strings");
  }
  std::string t(type->value().get_string());
  std::string text(value->value().get_string());
  if (t == "ip") {
    auto ip = CanonicalIp(text);
    if (!ip) return Refuse(400, "malformed", "\"" + text + "\" is not an IP address");
    if (!IsPrivateIp(*ip)) {
      return Refuse(400, "rejectedIdentifier", *ip + " is not a private address");
    }
    return Identifier{"ip", *ip};
  }
  if (t != "dns")
    return Refuse(400, "unsupportedIdentifier", "identifier type " + t + " is not supported");
  std::string name = text;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A wildcard covers the labels below its base name, which must itself be
  // a host name inside the allowed domains.
  const std::string base = name.starts_with("*.") ? name.substr(2) : name;
  if (!IsHostName(base))
    return Refuse(400, "rejectedIdentifier", "\"" + text + "\" is not a host name");
  for (const std::string& d : domains) {
    if (base == d ||
        (base.size() > d.size() && base.ends_with(d) && base[base.size() - d.size() - 1] == '.')) {
      return Identifier{"dns", name};
    }
  }
  return Refuse(400, "rejectedIdentifier", name + " is outside the domains this CA may name");
}

}  // namespace vantro::acme::internal

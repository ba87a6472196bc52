// The peer's address as the engine formats it: "a.b.c.d:port" or
// "[v6]:port" (IPv4-mapped IPv6 already shown as IPv4).
#include <arpa/inet.h>

#include "auth/auth.h"
#include "auth/internal.h"
#include "config/config.h"

namespace vantro::auth {

std::string ClientAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  // An opening bracket that never closes also lands here. Text without a colon comes back whole.
  const auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

bool IsLoopbackClient(std::string_view remoteAddr) {
  if (config::Current().test.remoteClients) return false;
  const std::string address = ClientAddress(remoteAddr);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace vantro::auth

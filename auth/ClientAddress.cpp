// The peer's address as the engine formats it: "a.b.c.d:port" or
// "[v6]:port" (IPv4-mapped IPv6 already shown as IPv4).
#include <arpa/inet.h>

#include <algorithm>

#include "auth/auth.h"
#include "auth/internal.h"

namespace vantro::auth {

std::string ClientAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  const auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

std::string ClientNetwork(std::string_view clientAddress) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, std::string(clientAddress).c_str(), &v6) != 1) {
    return std::string(clientAddress);
  }
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

bool IsLoopbackClient(std::string_view remoteAddr) {
  if (internal::Setting("VANTRO_TEST_REMOTE_CLIENTS") == "true") return false;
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

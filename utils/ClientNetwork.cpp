// The unit a per-client limit counts: one IPv4 address, or one IPv6 /64.
#include <arpa/inet.h>

#include <algorithm>

#include "utils/utils.h"

namespace vantro::utils {

// One IPv6 host commonly holds a whole /64 and may pick a fresh address from
// it for every connection; counting whole addresses would give it a fresh
// share each time.
std::string ClientNetwork(std::string_view address) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, std::string(address).c_str(), &v6) != 1) return std::string(address);
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace vantro::utils

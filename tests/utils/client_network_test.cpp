// The unit per-client limits count: IPv4 addresses one by one, IPv6 by /64.
#include <gtest/gtest.h>

#include "utils/utils.h"

namespace vantro::utils {
namespace {

TEST(ClientNetwork, CountsIpv6PerSlash64) {
  struct Case {
    const char* address;
    const char* unit;
  };
  static const Case kCases[] = {
      {"192.0.2.7", "192.0.2.7"},  // IPv4: the address itself
      {"127.0.0.2", "127.0.0.2"},
      // Two hosts of one /64 are one client, whatever their interface ids.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:0:0:0:ffff", "2001:db8:1:2::/64"},  // any spelling, one unit
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},          // the next /64 is another
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      // An IPv4-mapped address is masked like any IPv6 one; the engine shows
      // those as IPv4 before they get here.
      {"::ffff:192.0.2.7", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ClientNetwork(c.address), c.unit);
  }
}

}  // namespace
}  // namespace vantro::utils

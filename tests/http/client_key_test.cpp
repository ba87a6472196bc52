// The unit the engine's per-client caps count, from the peer as Conn shows it.
#include <gtest/gtest.h>

#include "http/engine.h"

namespace vantro::http::engine {
namespace {

TEST(ClientKey, CountsAddressesAndIpv6Networks) {
  struct Case {
    const char* remote;
    const char* key;
  };
  static const Case kCases[] = {
      {"192.0.2.7:40000", "192.0.2.7"},
      {"127.0.0.2:40000", "127.0.0.2"},  // another loopback alias is a client of its own
      // One /64 is one client, whichever address a host picks from it.
      {"[2001:db8:1:2::10]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::10]:443", "2001:db8:1:3::/64"},
      // A local reverse proxy's address counts only in the totals.
      {"127.0.0.1:5000", ""},
      {"[::1]:5000", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(ClientKey(c.remote), c.key);
  }
}

}  // namespace
}  // namespace vantro::http::engine

// Throttling of password attempts, driven directly: the free failures, the
// wait that follows, the reset by a success, and IPv6 clients counted per /64.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/auth.h"
#include "config/config.h"

namespace vantro::auth {
namespace {

TEST(Throttle, FiveFreeFailuresThenAWaitPerNetwork) {
  vantro::config::Install({});
  struct Case {
    const char* name;
    std::vector<const char*> failures;  // one failed attempt each
    const char* next;                   // who tries next
    bool waits;
  };
  const Case cases[] = {
      {"four failures are free",
       {"192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.1"},
       "192.0.2.1",
       false},
      {"the fifth makes the next wait",
       {"192.0.2.2", "192.0.2.2", "192.0.2.2", "192.0.2.2", "192.0.2.2"},
       "192.0.2.2",
       true},
      {"another IPv4 address is another client",
       {"192.0.2.3", "192.0.2.3", "192.0.2.3", "192.0.2.3", "192.0.2.3"},
       "192.0.2.4",
       false},
      {"one /64 is one client, whatever the address",
       {"2001:db8:1::1", "2001:db8:1::2", "2001:db8:1:0:ffff::3", "2001:db8:1::4", "2001:db8:1::5"},
       "2001:db8:1::99",
       true},
      {"the next /64 is another client",
       {"2001:db8:2::1", "2001:db8:2::2", "2001:db8:2::3", "2001:db8:2::4", "2001:db8:2::5"},
       "2001:db8:2:1::1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* client : c.failures) RecordFailure(client, "test failure");
    const auto wait = ThrottleWait(c.next);
    EXPECT_EQ(wait.has_value(), c.waits);
    EXPECT_EQ(wait.value_or(1), 1);
  }
  // A success forgets the count of its whole network.
  RecordSuccess("2001:db8:1::1234");
  EXPECT_EQ(ThrottleWait("2001:db8:1::99"), std::nullopt);
  // With the open API nothing is counted.
  vantro::config::Install({.requireLogin = false});
  for (int i = 0; i < 10; ++i) RecordFailure("192.0.2.9", "test failure");
  EXPECT_EQ(ThrottleWait("192.0.2.9"), std::nullopt);
  vantro::config::Install({});
  EXPECT_EQ(ThrottleWait("192.0.2.9"), std::nullopt);
}

}  // namespace
}  // namespace vantro::auth

namespace vantro::auth {
namespace {

// While a client waits, its next judged attempt comes no sooner than 2 s
// after its last failure: a fresh failure leaves no turn; a client that need
// not wait always may try.
TEST(Throttle, WaitingClientsGetATurnOnlyAfterTheInterval) {
  vantro::config::Install({});
  EXPECT_TRUE(TakeWaitingCheck("192.0.2.60"));
  for (int i = 0; i < kFreeFailures + 3; ++i) RecordFailure("192.0.2.61", "test failure");
  ASSERT_TRUE(ThrottleWait("192.0.2.61").has_value());
  EXPECT_FALSE(TakeWaitingCheck("192.0.2.61"));
  EXPECT_FALSE(TakeWaitingCheck("192.0.2.61"));
  EXPECT_TRUE(TakeWaitingCheck("192.0.2.62"));  // another client
}

}  // namespace
}  // namespace vantro::auth

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// The binary starts with a configuration file and answers on its port.
TEST(Smoke, ServesOnConfiguredPort) {
  Server server;
  Response r = Fetch(server.base() + "/api/certs/root");
  EXPECT_EQ(r.error, "");
  // No root yet: the route's own answer, not merely some answer.
  EXPECT_EQ(r.status, 500) << r.body;
}

}  // namespace
}  // namespace vantro::test

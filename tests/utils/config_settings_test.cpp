// The typed configuration: what each setting accepts, and that a refused value
// names its setting instead of falling back to a default.
#include <gtest/gtest.h>

#include <map>

#include "config/config.h"

namespace vantro::config {
namespace {

using Env = std::map<std::string, std::string>;

// Feeds Read from a map instead of the process environment, so that a test states the full set of
// settings it runs with. Read asks for names through the lookup passed to it and returns either a
// filled Config or one error text. The tests take that path with nothing set, with values that
// must be converted, and with values that must be refused. The map is captured by reference, so
// the lookup must not be used after the caller's map is gone.
std::expected<Config, std::string> ReadFrom(const Env& env) {
  return Read([&](std::string_view name) -> std::optional<std::string> {
    // The map compares std::string keys only, so the view has to be copied into one for the
    // search.
    auto it = env.find(std::string(name));
    // Keeps a name that is not set apart from one set to an empty text, which comes back as an
    // empty string; Read is expected to treat both as unset.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ConfigSettings, NothingSetGivesTheDocumentedDefaults) {
  auto c = ReadFrom({});
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->requireLogin);
  EXPECT_FALSE(c->enableTls);
  EXPECT_FALSE(c->setupFromLoopback);
  EXPECT_FALSE(c->acmeEabRequired);
  EXPECT_EQ(c->acmeCertDays, 90);
  EXPECT_EQ(c->acmeHttp01Port, "80");
  EXPECT_EQ(c->acmeTlsAlpn01Port, "443");
  // The time limit and the connection limit get no default: they test as false until set, unlike
  // the ACME ports and the certificate days above.
  EXPECT_FALSE(c->headTimeout);
  EXPECT_FALSE(c->maxConnections);
  EXPECT_EQ(c->serverPort, "");
  EXPECT_EQ(c->test.killAtReplaceStep, 0);
  // An empty value is unset, as vantro.conf's "NAME=" has always meant.
  auto empty = ReadFrom({{"REQUIRE_LOGIN", ""}, {"ACME_CERT_DAYS", ""}, {"HEAD_TIMEOUT", ""}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->requireLogin);
  EXPECT_EQ(empty->acmeCertDays, 90);
}

TEST(ConfigSettings, AcceptedValuesAreTyped) {
  auto c = ReadFrom({{"REQUIRE_LOGIN", "false"},
                     {"ENABLE_TLS", "true"},
                     {"SERVER_PORT", "8443"},
                     {"PLAIN_HTTP_PORT", "080"},
                     {"HEAD_TIMEOUT", "0.5"},
                     {"IDLE_TIMEOUT", "0.0004"},
                     {"MAX_CONNECTIONS", "3"},
                     {"ACME_CERT_DAYS", "825"},
                     {"ACME_HTTP01_PORT", "5002"},
                     {"VANTRO_TEST_POOL_QUEUE", "2"},
                     {"VANTRO_TEST_SESSION_IDLE_SECONDS", "2"},
                     {"ACME_DNS_RESOLVER", "127.0.0.1:5353"},
                     {"PUBLIC_URL", "http://ca.home.arpa:8080/"}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->requireLogin);
  EXPECT_TRUE(c->enableTls);
  EXPECT_EQ(c->serverPort, "8443");
  EXPECT_EQ(c->plainHttpPort, "80");  // URLs see one spelling of the port
  EXPECT_EQ(c->headTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(c->idleTimeout, std::chrono::milliseconds(1));  // never rounded to zero
  EXPECT_EQ(c->maxConnections, 3u);
  // The largest accepted number of days; the refusal table below uses 826 to show the other side
  // of the limit.
  EXPECT_EQ(c->acmeCertDays, 825);
  EXPECT_EQ(c->acmeHttp01Port, "5002");
  EXPECT_EQ(c->test.poolQueue, 2u);
  EXPECT_EQ(c->test.sessionIdle, std::chrono::seconds(2));
  EXPECT_EQ(c->acmeDnsResolver, "127.0.0.1:5353");
  EXPECT_EQ(c->publicUrl, "http://ca.home.arpa:8080/");  // text settings stay as written
}

TEST(ConfigSettings, RefusedValuesNameTheirSetting) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  // Several numbers sit just outside their range: 0 and 826 for 1 to 825, 65536 for ports up to
  // 65535. "90d" and "10s" begin with a usable number and show that the whole text must match.
  // TRUE, yes and 1 show that a switch is not read loosely.
  const Case cases[] = {
      {"REQUIRE_LOGIN", "no", "REQUIRE_LOGIN: \"no\" is neither true nor false"},
      {"ENABLE_TLS", "TRUE", "ENABLE_TLS: \"TRUE\" is neither true nor false"},
      {"SETUP_FROM_LOOPBACK", "1", "SETUP_FROM_LOOPBACK: \"1\" is neither true nor false"},
      {"ACME_EAB_REQUIRED", "yes", "ACME_EAB_REQUIRED: \"yes\" is neither true nor false"},
      {"ACME_CERT_DAYS", "0", "ACME_CERT_DAYS: \"0\" is not a whole number from 1 to 825"},
      {"ACME_CERT_DAYS", "826", "ACME_CERT_DAYS: \"826\" is not a whole number from 1 to 825"},
      {"ACME_CERT_DAYS", "90d", "ACME_CERT_DAYS: \"90d\" is not a whole number from 1 to 825"},
      {"HEAD_TIMEOUT", "-1",
       "HEAD_TIMEOUT: \"-1\" is not a positive number of seconds (at most a year)"},
      {"PROGRESS_TIMEOUT", "0",
       "PROGRESS_TIMEOUT: \"0\" is not a positive number of seconds (at most a year)"},
      {"IDLE_TIMEOUT", "inf",
       "IDLE_TIMEOUT: \"inf\" is not a positive number of seconds (at most a year)"},
      {"TLS_HANDSHAKE_TIMEOUT", "10s",
       "TLS_HANDSHAKE_TIMEOUT: \"10s\" is not a positive number of seconds (at most a year)"},
      {"MAX_CONNECTIONS", "0",
       "MAX_CONNECTIONS: \"0\" is not a whole number from 1 to 9223372036854775807"},
      {"PLAIN_HTTP_PORT", "65536",
       "PLAIN_HTTP_PORT: \"65536\" is not a whole number from 1 to 65535"},
      {"ACME_HTTP01_PORT", "0", "ACME_HTTP01_PORT: \"0\" is not a whole number from 1 to 65535"},
      {"VANTRO_TEST_POOL_WORKERS", "-2",
       "VANTRO_TEST_POOL_WORKERS: \"-2\" is not a whole number from 1 to 9223372036854775807"},
      {"ACME_DNS_RESOLVER", "dns.example",
       "ACME_DNS_RESOLVER: \"dns.example\" is not an IPv4 address with an optional :port"},
      {"ACME_DNS_RESOLVER", "127.0.0.1:0",
       "ACME_DNS_RESOLVER: \"127.0.0.1:0\" is not an IPv4 address with an optional :port"},
      {"VANTRO_TEST_REMOTE_CLIENTS", "1",
       "VANTRO_TEST_REMOTE_CLIENTS: \"1\" is neither true nor false"},
  };
  for (const Case& c : cases) {
    // Carries the value too, because several rows use the same setting.
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Only one setting is present at a time, so no other value can cause the error.
    auto r = ReadFrom({{c.name, c.value}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The first refusal is reported even when a later setting is bad too.
  auto two = ReadFrom({{"ENABLE_TLS", "on"}, {"ACME_CERT_DAYS", "x"}});
  ASSERT_FALSE(two);
  // The map sorts ACME_CERT_DAYS before ENABLE_TLS, so this result follows the order in which Read
  // checks the settings, not the order of the map.
  EXPECT_EQ(two.error(), "ENABLE_TLS: \"on\" is neither true nor false");
}

}  // namespace
}  // namespace vantro::config

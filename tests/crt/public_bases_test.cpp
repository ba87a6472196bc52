// Where clients are sent and what certificates name: ACME on HTTPS whenever
// the server speaks TLS, publication points on plain HTTP whenever a plain
// listener exists, and only printable ASCII either way.
#include <gtest/gtest.h>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

TEST(PublicBases, FromSettingsAndHost) {
  struct Case {
    const char* name;
    PublicSettings settings;
    std::string host, port;
    std::string acme, plain;
  };
  const Case cases[] = {
      {"plain server, http PUBLIC_URL",
       {"http://ca.home.arpa:8080/", false, "8080", ""},
       "",
       "",
       "http://ca.home.arpa:8080",
       "http://ca.home.arpa:8080"},
      {"TLS, https PUBLIC_URL, plain listener",
       {"https://ca.home.arpa:8443", true, "8443", "8080"},
       "",
       "",
       "https://ca.home.arpa:8443",
       "http://ca.home.arpa:8080"},
      {"TLS, https PUBLIC_URL on 443, plain on 80",
       {"https://CA.home.arpa", true, "443", "80"},
       "",
       "",
       "https://CA.home.arpa",
       "http://CA.home.arpa"},
      {"TLS, https PUBLIC_URL, no plain listener",
       {"https://ca.home.arpa/", true, "443", ""},
       "",
       "",
       "https://ca.home.arpa",
       "https://ca.home.arpa"},
      {"TLS, http PUBLIC_URL names the plain listener",
       {"http://ca.home.arpa:8080", true, "8443", "8080"},
       "",
       "",
       "https://ca.home.arpa:8443",
       "http://ca.home.arpa:8080"},
      {"TLS, http PUBLIC_URL, system-chosen port",
       {"http://ca.home.arpa", true, "", "80"},
       "",
       "9443",
       "https://ca.home.arpa:9443",
       "http://ca.home.arpa"},
      {"an IPv6 PUBLIC_URL",
       {"https://[fd00::1]:8443", true, "8443", "8080"},
       "",
       "",
       "https://[fd00::1]:8443",
       "http://[fd00::1]:8080"},
      {"a path behind a proxy",
       {"https://proxy.example/ca/", false, "", ""},
       "",
       "",
       "https://proxy.example/ca",
       "https://proxy.example/ca"},
      {"non-ASCII bytes",
       {"http://caf\xc3\xa9.example/x y", false, "", ""},
       "",
       "",
       "http://caf%C3%A9.example/x%20y",
       "http://caf%C3%A9.example/x%20y"},
      {"no PUBLIC_URL, TLS and a plain listener",
       {"", true, "8443", "8080"},
       "ca.home.arpa",
       "8443",
       "https://ca.home.arpa:8443",
       "http://ca.home.arpa:8080"},
      {"no PUBLIC_URL, plain server",
       {"", false, "8080", ""},
       "[::1]",
       "8080",
       "http://[::1]:8080",
       "http://[::1]:8080"},
      {"no PUBLIC_URL, TLS on 443 without a port",
       {"", true, "443", ""},
       "ca.home.arpa",
       "",
       "https://ca.home.arpa",
       "https://ca.home.arpa"},
      {"neither", {"", true, "8443", "8080"}, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PublicBases b = DerivePublicBases(c.settings, c.host, c.port);
    EXPECT_EQ(b.acme, c.acme);
    EXPECT_EQ(b.plain, c.plain);
  }
}

}  // namespace
}  // namespace vantro::crt

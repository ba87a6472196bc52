// TLS clients that ask for weak terms: old protocol versions and TLS 1.2
// suites without forward secrecy or with CBC are refused at the handshake;
// the strong suites are served, with h2 by ALPN. Checked with openssl s_client.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

TEST(HostileTls, WeakSuitesAndOldVersionsAreRefused) {
  Server s({.tls = true});
  struct Case {
    const char* name;
    std::string options;
    bool accepted;
  };
  const Case cases[] = {
      {"RSA key exchange, GCM", "-tls1_2 -cipher AES128-GCM-SHA256", false},
      {"RSA key exchange, CBC", "-tls1_2 -cipher AES256-SHA", false},
      {"ECDHE, CBC", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
      {"ECDHE, CBC with SHA-256", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false},
      {"TLS 1.1", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"ECDHE, AES-GCM", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -alpn h2", true},
      {"ECDHE, ChaCha20", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305 -alpn h2", true},
      {"TLS 1.3", "-tls1_3 -alpn h2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) + " " + c.options +
              " </dev/null",
          &out);
    // "New, <version of the suite>, Cipher is <suite>" after a handshake.
    const bool handshake = out.find(", Cipher is ") != std::string::npos &&
                           out.find("Cipher is (NONE)") == std::string::npos;
    EXPECT_EQ(handshake, c.accepted) << out;
    if (c.accepted) {
      EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(Fetch(s.base() + "/api/certs", {.http2 = true}).status, 200);
}

}  // namespace
}  // namespace vantro::test

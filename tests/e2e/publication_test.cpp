// Where relying parties find the CRL and the CA certificate: PUBLIC_URL in new
// certificates, and the plain-HTTP listener beside a TLS one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Both requests go without a password, since the root is created without a KeyPassword. The checks
// are EXPECT because gtest's ASSERT macros return without a value, which a function returning a
// string cannot do. After a failed request the function therefore carries on and the caller's
// match fails too. The name goes unescaped into the JSON, the path and the shell command, so pass
// plain host names only.
std::string IssueAndShow(const Server& s, const std::string& name) {
  EXPECT_EQ(Post(s, "/api/certs/root", R"({"CommonName":"Pub Root","ValidityYears":2})").status,
            200);
  Response made = Post(s, "/api/certs/create", R"({"dns":[")" + name + R"("]})");
  EXPECT_EQ(made.status, 200) << made.body;
  return OpenSSL("x509 -in " + s.store() + "/" + name + "/" + name + ".crt -noout -text");
}

TEST(Publication, PublicUrlNamesCrlAndIssuer) {
  struct Case {
    const char* name;
    std::string setting;
    bool present;
  };
  // Both spellings must yield the same addresses: the trailing slash may not turn into
  // "//crl.der". An empty value has to behave like an unset one.
  const Case cases[] = {
      {"without a trailing slash", "PUBLIC_URL=http://ca.home.arpa:8080\n", true},
      {"with a trailing slash", "PUBLIC_URL=http://ca.home.arpa:8080/\n", true},
      {"empty", "PUBLIC_URL=\n", false},
      {"unset", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s({.extraConf = c.setting});
    const std::string text = IssueAndShow(s, "p.example");
    if (c.present) {
      // The match spans openssl's line breaks and indentation. The newline after the address makes
      // a longer URL fail, and the heading directly before it makes an extra entry in front fail.
      EXPECT_NE(text.find("X509v3 CRL Distribution Points: \n"
                          "                Full Name:\n"
                          "                  URI:http://ca.home.arpa:8080/crl.der\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("Authority Information Access: \n"
                          "                CA Issuers - URI:http://ca.home.arpa:8080/ca.crt\n"),
                std::string::npos)
          << text;
    } else {
      // Shorter headings are searched here, so an extension left in with an empty or different
      // address is caught as well.
      EXPECT_EQ(text.find("CRL Distribution"), std::string::npos) << text;
      EXPECT_EQ(text.find("Authority Information Access"), std::string::npos) << text;
    }
  }
}

// The trust dialog's QR code needs an address a phone reaches without
// trusting the CA yet: /api/ca ends with it, after the members it always had.
TEST(Publication, CaInfoNamesThePlainAddress) {
  // The number must be known before the table is built, because it appears in both the settings
  // and the expected addresses. The two TLS cases can share it: each Server is local to its loop
  // round, so they never exist together.
  const int plain = FreePort();
  struct Case {
    const char* name;
    ServerConfig config;
    std::vector<std::string> headers;
    std::string expected;
  };
  const std::string port = std::to_string(plain);
  // The host comes from the request and only its port is swapped: "localhost:1" becomes
  // "localhost:" plus the plain port. For "[::1]:1" the cut must come after the bracket, not at
  // the first colon.
  const Case cases[] = {
      {"nothing set", {}, {}, ""},
      {"plain PUBLIC_URL",
       {.extraConf = "PUBLIC_URL=http://ca.home.arpa:8080/\n"},
       {},
       "http://ca.home.arpa:8080/ca.crt"},
      {"https PUBLIC_URL only", {.extraConf = "PUBLIC_URL=https://ca.home.arpa\n"}, {}, ""},
      {"TLS with a plain port",
       {.tls = true, .extraConf = "PLAIN_HTTP_PORT=" + port + "\n"},
       {"Host: localhost:1"},
       "http://localhost:" + port + "/ca.crt"},
      {"TLS with a plain port, IPv6 host",
       {.tls = true, .extraConf = "PLAIN_HTTP_PORT=" + port + "\n"},
       {"Host: [::1]:1"},
       "http://[::1]:" + port + "/ca.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.config);
    ASSERT_EQ(Post(s, "/api/certs/root", R"({"CommonName":"Pub Root","ValidityYears":2})").status,
              200);
    Response info = Fetch(s.base() + "/api/ca", {.headers = c.headers});
    ASSERT_EQ(info.status, 200) << info.body;
    // The hierarchy's members follow PlainURL.
    const std::string tail = R"(","PlainURL":")" + c.expected + R"(","RootOffline":)";
    // The tail starts with the closing quote of the preceding string member and runs into
    // RootOffline, so it pins PlainURL's place. With nothing expected, the member must still be
    // there, holding an empty string.
    EXPECT_NE(info.body.find(tail), std::string::npos) << info.body;
    EXPECT_TRUE(info.body.starts_with(R"({"CommonName":"Pub Root","Subject":")")) << info.body;
  }
}

TEST(Publication, PlainListenerServesCaAndCrlAndRedirectsTheRest) {
  const int plain = FreePort();
  Server s({.tls = true, .extraConf = "PLAIN_HTTP_PORT=" + std::to_string(plain) + "\n"});
  const std::string http = "http://127.0.0.1:" + std::to_string(plain);
  // These two checks must precede IssueAndShow: without a root there is neither a certificate nor
  // a CRL to serve.
  EXPECT_EQ(Fetch(http + "/crl.der").status, 404);
  EXPECT_EQ(Fetch(http + "/ca.crt").status, 404);
  IssueAndShow(s, "t.example");  // over HTTPS; signs the first CRL

  Response der = Fetch(http + "/crl.der");
  EXPECT_EQ(der.status, 200);
  EXPECT_EQ(der.Header("Content-Type"), "application/pkix-crl");
  EXPECT_EQ(der.body, Fetch(s.base() + "/crl.der").body);
  Response pem = Fetch(http + "/crl.pem");
  EXPECT_EQ(pem.status, 200);
  EXPECT_TRUE(pem.body.starts_with("-----BEGIN X509 CRL-----\n")) << pem.body;

  Response ca = Fetch(http + "/ca.crt");
  EXPECT_EQ(ca.status, 200);
  EXPECT_EQ(ca.Header("Content-Type"), Fetch(s.base() + "/ca.crt").Header("Content-Type"));
  WriteFile(s.dir() + "/ca.der", ca.body);
  const std::string root = s.store() + "/root/root.crt";
  // /ca.crt is DER, so openssl turns it back into PEM, which must equal the stored file byte for
  // byte.
  EXPECT_EQ(OpenSSL("x509 -inform DER -in " + s.dir() + "/ca.der"), ReadFile(root));
  // The quoted EOF keeps the shell from expanding the body, which must end in a newline for the
  // closing EOF to stand on its own line.
  EXPECT_EQ(OpenSSL("x509 -in /dev/stdin <<'EOF'\n" + Fetch(http + "/ca.pem").body + "EOF"),
            ReadFile(root));

  struct Case {
    std::string target;
    std::string method;
    std::string location;
  };
  const std::string https = "https://127.0.0.1:" + std::to_string(s.port());
  const Case cases[] = {
      {"/", "GET", https + "/"},
      {"/api/certs?x=1", "GET", https + "/api/certs?x=1"},
      {"/api/certs/create", "POST", https + "/api/certs/create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response r =
        Fetch(http + c.target, {.method = c.method, .body = "{}", .sendBody = c.method == "POST"});
    // 308 obliges the client to repeat the method and body, so a POST stays a POST; 301 or 302
    // would let it become a GET.
    EXPECT_EQ(r.status, 308);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  Response named = Fetch(http + "/x", {.headers = {"Host: ca.home.arpa:80"}});
  EXPECT_EQ(named.Header("Location"), "https://ca.home.arpa:" + std::to_string(s.port()) + "/x");
  Response v6 = Fetch(http + "/x", {.headers = {"Host: [::1]:80"}});
  EXPECT_EQ(v6.Header("Location"), "https://[::1]:" + std::to_string(s.port()) + "/x");
  // A quote cannot occur in a host name, so the request is refused and the text is not echoed into
  // a Location.
  Response bad = Fetch(http + "/x", {.headers = {"Host: a\"b"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("Location"), "");
}

TEST(Publication, PlainPortWithoutTlsOpensNothing) {
  const int plain = FreePort();
  Server s({.extraConf = "PLAIN_HTTP_PORT=" + std::to_string(plain) + "\n"});
  // Without TLS the setting has no effect, so connecting to that port must fail.
  EXPECT_EQ(ConnectLoopback(plain), -1);
}

}  // namespace
}  // namespace vantro::test

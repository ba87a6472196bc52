// Identifier checks, CSR parsing (CSRs made by the openssl tool) and the
// wrapped intermediate password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

TEST(AcmeIdentifiers, NormalisesAndKeepsToTheAllowedDomains) {
  const std::vector<std::string> domains = {"example.test", "home.arpa"};
  struct Case {
    const char* json;
    // An empty type selects the accepting branch below, where the value is compared. For a refusal
    // the value is unused.
    const char* type;   // problem type, or "" when accepted
    const char* value;  // normalised value when accepted
  };
  const Case cases[] = {
      {R"({"type":"dns","value":"example.test"})", "", "example.test"},
      {R"({"type":"dns","value":"NAS.Home.Arpa"})", "", "nas.home.arpa"},
      {R"({"type":"dns","value":"a.b.example.test"})", "", "a.b.example.test"},
      {R"({"type":"ip","value":"10.1.2.3"})", "", "10.1.2.3"},
      {R"({"type":"ip","value":"fd00:0:0::1"})", "", "fd00::1"},
      {R"({"type":"ip","value":"172.31.255.255"})", "", "172.31.255.255"},
      {R"({"type":"ip","value":"172.32.0.1"})", "rejectedIdentifier", ""},
      {R"({"type":"ip","value":"2001:db8::1"})", "rejectedIdentifier", ""},
      {R"({"type":"ip","value":"010.1.2.3"})", "malformed", ""},
      {R"({"type":"dns","value":"example.test."})", "rejectedIdentifier", ""},
      {R"({"type":"dns","value":"notexample.test"})", "rejectedIdentifier", ""},
      {R"({"type":"dns","value":"example.test.evil.com"})", "rejectedIdentifier", ""},
      {R"({"type":"dns","value":"-a.example.test"})", "rejectedIdentifier", ""},
      {R"({"type":"dns","value":"a..example.test"})", "rejectedIdentifier", ""},
      {R"({"type":"dns","value":"a_b.example.test"})", "rejectedIdentifier", ""},
      {R"({"type":"dns","value":"*.Example.test"})", "", "*.example.test"},
      {R"({"type":"dns","value":"*.*.example.test"})", "rejectedIdentifier", ""},
      {R"({"type":"dns","value":"a.*.example.test"})", "rejectedIdentifier", ""},
      {R"({"type":"dns"})", "malformed", ""},
      {R"({"type":"email","value":"a@example.test"})", "unsupportedIdentifier", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto id = CheckIdentifier(*ParseJson(c.json), domains);
    if (*c.type == '\0') {
      ASSERT_TRUE(id) << id.error().detail;
      EXPECT_EQ(id->value, c.value);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().type, c.type);
    }
  }
}

// Reads with explicit lengths, since DER may hold zero octets that string functions would stop at.
// Only standard output comes through the pipe, so messages on standard error do not mix with the
// request.
std::string Run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Makes a request in a fresh directory and returns its DER, or nothing when the directory cannot
// be made. The && chain prints r.der only if openssl succeeded, while the semicolon before rm
// removes the directory either way. subject and san go inside single quotes and must not contain
// one; keyArgs is left unquoted so that it splits into several options.
Bytes Csr(const std::string& keyArgs, const std::string& subject, const std::string& san) {
  char dir[] = "/tmp/vantro-csr-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  std::string cmd = "cd " + std::string(dir) + " && openssl req -new " + keyArgs +
                    " -nodes -keyout k.pem -subj '" + subject + "'" +
                    (san.empty() ? "" : " -addext 'subjectAltName=" + san + "'") +
                    " -outform DER -out r.der && cat r.der; rm -rf " + dir;
  std::string der = Run(cmd);
  return Bytes(der.begin(), der.end());
}

const std::string kP256 = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";

TEST(AcmeCsr, GathersNamesFromSanAndCommonName) {
  auto csr = ParseCsr(
      Csr(kP256, "/CN=WWW.example.test", "DNS:b.example.test,IP:192.168.0.1,DNS:www.example.test"));
  ASSERT_TRUE(csr) << csr.error().detail;
  std::vector<Identifier> expected = {
      {"dns", "b.example.test"}, {"dns", "www.example.test"}, {"ip", "192.168.0.1"}};
  EXPECT_EQ(csr->names, expected);
  auto rsa = ParseCsr(Csr("-newkey rsa:2048", "/", "DNS:a.example.test"));
  ASSERT_TRUE(rsa) << rsa.error().detail;
}

TEST(AcmeCsr, RefusesForgedWeakOrNamelessRequests) {
  Bytes good = Csr(kP256, "/", "DNS:a.example.test");
  // An empty result from Csr stops the test here, before the index from the end is used.
  ASSERT_GT(good.size(), 64u);
  Bytes forged = good;
  // Flipping one bit leaves every DER length intact, so the request still parses and only the
  // signature check can refuse it.
  forged.at(forged.size() - 5) ^= 0x01;  // inside the signature
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* why;
    Bytes der;
    const char* type;
  };
  // The DER sample announces three octets of content but has two. The nameless request has an
  // organisation but neither a common name nor a SAN.
  const Case cases[] = {
      {"signature does not verify", forged, "badCSR"},
      {"bytes after the request", trailing, "badCSR"},
      {"not DER", Bytes{0x30, 0x03, 0x02, 0x01}, "badCSR"},
      {"RSA-1024 key", Csr("-newkey rsa:1024", "/", "DNS:a.example.test"), "badPublicKey"},
      {"no names", Csr(kP256, "/O=Nobody", ""), "badCSR"},
      {"e-mail name", Csr(kP256, "/", "email:a@example.test"), "badCSR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = ParseCsr(c.der);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().type, c.type) << r.error().detail;
  }
}

TEST(AcmeWrapSecret, OpensWithThePasswordOnly) {
  auto wrapped = WrapSecret("intermediate-password", "root password");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->find("intermediate-password"), std::string::npos);
  // A newline after the wrapped text is tolerated, as when it is read back from a file.
  EXPECT_EQ(UnwrapSecret(*wrapped + "\n", "root password").value(), "intermediate-password");
  auto wrong = UnwrapSecret(*wrapped, "root passworD");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kWrongPassword);
  std::string damaged = *wrapped;
  // The replacement depends on the old character, so the text changes even if it already ended in
  // A.
  damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(UnwrapSecret(damaged, "root password"));
  EXPECT_FALSE(UnwrapSecret("v1:1:AA:AA:AA", "root password"));  // iterations too few
}

}  // namespace
}  // namespace vantro::acme::internal

// /api/certs/root against the real binary; certificates are read back with the
// openssl command-line tool.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/e2e/harness.h"


namespace vantro::test {
namespace {

// Checks the route that creates the root certificate and reports whether it exists, by comparing
// exact statuses and bodies and by reading the written files back from the store. The tests send
// their JSON through a small local wrapper or, where the method varies, through Fetch directly.
// Each test has its own Server, because a root can be created only once per store and the refusal
// tests need a store that has none.
Response Post(const Server& s, const std::string& body) {
  return Fetch(s.base() + "/api/certs/root", {.method = "POST", .body = body, .sendBody = true});
}

TEST(RootEndpoint, CreatesOnceAndReportsPresence) {
  Server s;
  const std::string crt = s.store() + "/root/root.crt";
  const std::string key = s.store() + "/root/root.key";

  // Before creation the route answers with the failed file lookup itself, as a 500 and not a 404.
  Response missing = Fetch(s.base() + "/api/certs/root");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "stat ./certs/root/root.crt: no such file or directory\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");

  Response created = Post(s, "{}");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, R"({"status":"ok"})");
  EXPECT_EQ(created.Header("Content-Type"), "text/plain; charset=utf-8");

  // An empty request: the subject holds nothing but the serial number in
  // decimal, and the CA extensions are all there.
  std::string text = OpenSSL("x509 -in " + crt + " -noout -text -nameopt RFC2253");
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos)
      << text;
  std::string serialHex = OpenSSL("x509 -in " + crt + " -noout -serial");
  // Drops the "serial=" prefix, then the trailing newline, so that only hex digits reach the
  // Python expression.
  serialHex = serialHex.substr(serialHex.find('=') + 1);
  serialHex.erase(serialHex.find_last_not_of('\n') + 1);
  std::string serialDec;
  // Converts hex to decimal outside C++ because the serial may not fit a built-in integer. end=""
  // keeps print from adding a newline, which would end up inside the expected subject line.
  Shell("python3 -c 'print(int(\"" + serialHex + "\", 16), end=\"\")'", &serialDec);
  // Compares the whole line, so any further name part, even an empty one, would fail the test. The
  // issuer must be the same name, as a root is its own issuer.
  EXPECT_EQ(OpenSSL("x509 -in " + crt + " -noout -subject -nameopt RFC2253"),
            "subject=serialNumber=" + serialDec + "\n");
  EXPECT_EQ(OpenSSL("x509 -in " + crt + " -noout -issuer -nameopt RFC2253"),
            "issuer=serialNumber=" + serialDec + "\n");
  // Zero years: not-after equals not-before (or one second later).
  time_t notBefore = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -startdate"));
  time_t notAfter = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -enddate"));
  // The two limits allow a difference of 0 or 1 second and rule out an end before the start.
  EXPECT_LE(notAfter - notBefore, 1);
  EXPECT_GE(notAfter - notBefore, 0);

  Response present = Fetch(s.base() + "/api/certs/root");
  EXPECT_EQ(present.status, 200);
  EXPECT_EQ(present.body, R"({"status":"ok"})");

  // A second creation fails at the directory test and touches nothing.
  const std::string crtBefore = ReadFile(crt), keyBefore = ReadFile(key);
  Response again = Post(s, "{}");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "certificate already exists\n");
  EXPECT_EQ(ReadFile(crt), crtBefore);
  EXPECT_EQ(ReadFile(key), keyBefore);
}

TEST(RootEndpoint, LowerCaseKeysPasswordAndValidity) {
  Server s;
  // The keys are all lower case here, while the refusal cases below use "ValidityYears": field
  // names must match whatever their case.
  Response created =
      Post(s, R"({"commonname":"Test Root","organization":["Org & Co"],"validityyears":2,)"
              R"("keypassword":"pw-4711"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string crt = s.store() + "/root/root.crt";
  const std::string key = s.store() + "/root/root.key";

  std::string subject = OpenSSL("x509 -in " + crt + " -noout -subject -nameopt RFC2253");
  EXPECT_NE(subject.find("CN=Test Root"), std::string::npos) << subject;
  EXPECT_NE(subject.find("O=Org & Co"), std::string::npos) << subject;
  time_t notBefore = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -startdate"));
  time_t notAfter = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -enddate"));
  // Counts from the certificate's own start date instead of the test's clock, so the time spent
  // generating the key does not matter.
  time_t expected = AddYearsLocal(notBefore, 2);
  EXPECT_GE(notAfter - expected, 0);
  EXPECT_LE(notAfter - expected, 1);

  // The key file opens with the password, not without it, and is the pair of
  // the certificate's 4096-bit key.
  std::string out;
  // Only the exit status counts here: openssl must fail to decrypt the key with a wrong password.
  EXPECT_NE(Shell("openssl pkey -in " + key + " -passin pass:wrong -noout", &out), 0);
  // Both commands print the public key in the same PEM form, so equal text means that the private
  // key belongs to the certificate.
  EXPECT_EQ(OpenSSL("pkey -in " + key + " -passin pass:pw-4711 -pubout"),
            OpenSSL("x509 -in " + crt + " -noout -pubkey"));
  EXPECT_NE(OpenSSL("x509 -in " + crt + " -noout -text").find("Public-Key: (4096 bit)"),
            std::string::npos);

  // The password reached neither output channel.
  EXPECT_EQ(s.Stdout().find("pw-4711"), std::string::npos);
  EXPECT_EQ(s.Stderr().find("pw-4711"), std::string::npos);
}

TEST(RootEndpoint, RefusedRequestsCreateNothing) {
  Server s;
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    long status;
    std::string answer;
  };
  // Holds plain data; the requests are sent one by one in the loop, all to the same server. The
  // bodies cover wrong types, a wrong top-level value, no content and broken syntax, each with its
  // own message. The lower-case "post" shows that method names are case-sensitive.
  const Case cases[] = {
      {"integer sent as text", "POST", R"({"ValidityYears":"10"})", 400,
       "invalid value for \"ValidityYears\": expected a 32-bit integer, got a string\n"},
      {"fraction", "POST", R"({"ValidityYears":1.5})", 400,
       "invalid value for \"ValidityYears\": expected a 32-bit integer, got a number with a "
       "fraction or exponent\n"},
      {"array body", "POST", "[]", 400,
       "request body must be a JSON object or null, got an array\n"},
      {"empty body", "POST", "", 400, "request body is empty\n"},
      {"not JSON", "POST", "CommonName=x", 400, "invalid JSON at byte 0: syntax error\n"},
      {"PUT", "PUT", "{}", 405, "Method not allowed\n"},
      {"lower-case post", "post", "{}", 405, "Method not allowed\n"},
      {"DELETE", "DELETE", "", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sendBody is set for every case, so that the empty string is sent as a request body too.
    Response r =
        Fetch(s.base() + "/api/certs/root", {.method = c.method, .body = c.body, .sendBody = true});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    // Checked after each request, so the trace names the case that left something behind. The
    // directory itself must be absent, not just the files, because creation refuses once it
    // exists.
    EXPECT_FALSE(Exists(s.store() + "/root"));
  }
}

TEST(RootEndpoint, RefusesWithoutStoreSetting) {
  Server s({.storeSetting = ""});
  Response r = Fetch(s.base() + "/api/certs/root");
  // A store without a root answers 500 as well, so only the text tells the two states apart.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "certificate store not configured: CERTS_PATH is empty\n");
}

}  // namespace
}  // namespace vantro::test

// Revocation and the CRL against the real binary, judged by openssl and curl.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Drives a running server over HTTP through issuing, revoking and CRL publication, then checks the
// results with command-line tools. The helpers build the JSON requests, save the served CRL beside
// the store and cut single values out of openssl's text output. Each test starts its own Server,
// so the CRL numbers and audit entries it expects count from nothing. Order matters within a test:
// the root comes before the first certificate, and every signing of a CRL raises the number
// asserted later.
constexpr const char* kPassword = "root-pw";

// ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper, not the
// test that called it. The status must be 200, so call this once per server.
void MakeRoot(const Server& s) {
  Response r = Post(
      s, "/api/certs/root",
      std::string(R"({"CommonName":"Revocation Test Root","ValidityYears":10,"KeyPassword":")") +
          kPassword + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
}

void Issue(const Server& s, const std::string& name) {
  Response r = Post(s, "/api/certs/create",
                    R"({"dns":[")" + name + R"("],"password":")" + kPassword + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
}

// Hands back the answer unchecked, so that tests can expect refusals as well as success. The
// arguments go into the JSON text unescaped: a quote or backslash in one of them would break the
// body.
Response Revoke(const Server& s, const std::string& domain, const std::string& reason,
                const std::string& password = kPassword) {
  return Post(s, "/api/certs/revoke",
              R"({"domain":")" + domain + R"(","password":")" + password + R"(","reason":")" +
                  reason + R"("})");
}

// The CRL as served, saved as DER and PEM; returns the DER path.
std::string SaveCrl(const Server& s) {
  // Uses EXPECT, not ASSERT, because a function that returns a string cannot use the fatal form.
  Response der = Fetch(s.base() + "/crl.der");
  EXPECT_EQ(der.status, 200) << der.body;
  EXPECT_EQ(der.Header("Content-Type"), "application/pkix-crl");
  WriteFile(s.dir() + "/crl.der", der.body);
  Response pem = Fetch(s.base() + "/crl.pem");
  EXPECT_EQ(pem.status, 200);
  WriteFile(s.dir() + "/crl.pem", pem.body);
  // openssl turns the DER into PEM, and the result must equal the served PEM byte for byte. This
  // shows that both routes give the same CRL, as long as nothing signs a new one between the two
  // fetches.
  EXPECT_EQ(OpenSSL("crl -inform DER -in " + s.dir() + "/crl.der"), pem.body);
  return s.dir() + "/crl.der";
}

std::string Cert(const Server& s, const std::string& name) {
  return s.store() + "/" + name + "/" + name + ".crt";
}

// The hex serial as openssl prints it in a CRL ("serial=6B242A98" → "6B242A98").
std::string SerialOf(const std::string& cert) {
  // For "serial=6B242A98\n" the '=' is at 6 and the newline at 15, so the length is 15 - 6 - 1 = 8
  // digits.
  std::string out = OpenSSL("x509 -in " + cert + " -noout -serial");
  return out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1);
}

// The text after "label" up to the end of that line, trimmed.
std::string After(const std::string& text, const std::string& label, size_t from = 0) {
  size_t at = text.find(label, from);
  // A missing label yields a marker instead of an empty string, so the failed comparison names
  // what was not found.
  if (at == std::string::npos) return "<" + label + " missing>";
  // Newlines are skipped along with spaces because openssl prints an extension's value on the line
  // below its label.
  at += label.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
  // Without a closing newline the length becomes huge, and substr cuts it off at the end of the
  // text.
  return text.substr(at, text.find('\n', at) - at);
}

TEST(Revocation, CrlReadByOpenSSL) {
  Server s;
  MakeRoot(s);
  EXPECT_EQ(Fetch(s.base() + "/crl.der").status, 404) << "no CRL before the password was used";
  Issue(s, "a.example");
  Issue(s, "b.example");
  Issue(s, "c.example");
  const std::string root = s.store() + "/root/root.crt";

  // Issuance signed the first, empty CRL.
  std::string text = OpenSSL("crl -inform DER -in " + SaveCrl(s) + " -noout -text");
  // Still 1 after three issuances: only the first one may sign a CRL, the later two must leave it
  // alone.
  EXPECT_EQ(After(text, "X509v3 CRL Number:"), "1") << text;
  EXPECT_NE(text.find("No Revoked Certificates."), std::string::npos) << text;

  Response r = Revoke(s, "a.example", "keyCompromise");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status": "success", "message": "Certificate revoked successfully"})");
  EXPECT_EQ(Revoke(s, "b.example", "unspecified").status, 200);

  // Taken right after the revocations, since both the CRL's date and a's revocation date are
  // compared with it to within 5 seconds.
  const time_t now = std::time(nullptr);
  const std::string der = SaveCrl(s);
  text = OpenSSL("crl -inform DER -in " + der + " -noout -text");
  // The version field counts from zero, so a version 2 CRL carries the value 1.
  EXPECT_EQ(After(text, "Version"), "2 (0x1)") << text;
  EXPECT_EQ(After(text, "Signature Algorithm:"), "sha256WithRSAEncryption");
  // 1 from issuance plus one for each of the two revocations.
  EXPECT_EQ(After(text, "X509v3 CRL Number:"), "3") << text;
  // The authority key identifier is the root's subject key identifier.
  EXPECT_EQ(After(text, "X509v3 Authority Key Identifier:"),
            After(OpenSSL("x509 -in " + root + " -noout -ext subjectKeyIdentifier"),
                  "X509v3 Subject Key Identifier:"));
  // Replaces the 7 letters of "subject" with "issuer", so that the rest of the line, the name
  // itself, can be compared as printed.
  EXPECT_EQ(OpenSSL("crl -inform DER -in " + der + " -noout -issuer"),
            OpenSSL("x509 -in " + root + " -noout -subject").replace(0, 7, "issuer"));
  const time_t thisUpdate =
      ParseOpenSSLTime(OpenSSL("crl -inform DER -in " + der + " -noout -lastupdate"));
  const time_t nextUpdate =
      ParseOpenSSLTime(OpenSSL("crl -inform DER -in " + der + " -noout -nextupdate"));
  EXPECT_LE(std::abs(thisUpdate - now), 5);
  EXPECT_EQ(nextUpdate - thisUpdate, 90 * 24 * 3600);

  // Entries: a with its reason, b without the extension (unspecified is
  // left out), c not at all.
  const size_t a = text.find("Serial Number: " + SerialOf(Cert(s, "a.example")));
  const size_t b = text.find("Serial Number: " + SerialOf(Cert(s, "b.example")));
  // Both positions are used as search starts below, so the test cannot go on without them.
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_EQ(text.find("Serial Number: " + SerialOf(Cert(s, "c.example"))), std::string::npos);
  EXPECT_EQ(After(text, "X509v3 CRL Reason Code:", a), "Key Compromise");
  // Searches from b to the end of the text, which works only while b's entry follows a's. Were b
  // listed first, a's reason code would be found here and the test would fail.
  EXPECT_EQ(text.find("CRL Reason Code", b), std::string::npos) << text;
  // The "x=" gives the bare date the same name=value shape as the openssl date lines parsed above.
  EXPECT_EQ(std::abs(ParseOpenSSLTime("x=" + After(text, "Revocation Date:", a)) - now) <= 5, true);

  // Signed by the root.
  std::string out;
  EXPECT_EQ(Shell("openssl crl -inform DER -in " + der + " -CAfile " + root + " -noout", &out), 0);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;

  // A verifier with the CRL refuses the revoked certificates and accepts the other.
  const std::string check =
      "openssl verify -crl_check -CAfile " + root + " -CRLfile " + s.dir() + "/crl.pem ";
  // A nonzero exit could also come from an unreadable file, so the output must name revocation as
  // the cause. That c passes the same command shows that the root and the CRL themselves are
  // usable.
  EXPECT_NE(Shell(check + Cert(s, "a.example"), &out), 0);
  EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
  EXPECT_NE(Shell(check + Cert(s, "b.example"), &out), 0);
  EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
  EXPECT_EQ(Shell(check + Cert(s, "c.example"), &out), 0) << out;

  // The listing marks a and b, and only them; c's entry has no new member.
  Response list = Fetch(s.base() + "/api/certs");
  ASSERT_EQ(list.status, 200);
  const std::string& body = list.body;
  const size_t cAt = body.find(R"("domain":"c.example")");
  ASSERT_NE(cAt, std::string::npos);
  // The search runs from c's entry to the end of the listing, so it relies on c being listed after
  // a and b.
  EXPECT_EQ(body.find(R"("revoked")", cAt), std::string::npos) << body;
  EXPECT_NE(body.find(R"("key":)"), std::string::npos);
  const size_t aEntry = body.find(R"("domain":"a.example")");
  const size_t aMark = body.find(R"(,"revoked":{"date":")", aEntry);
  // The first mark after a's entry must come before b's entry, otherwise it would be b's mark. A
  // missing mark fails too, because npos is not less than any position.
  EXPECT_LT(aMark, body.find(R"("domain":"b.example")")) << body;
  EXPECT_NE(body.find(R"(","reason":"keyCompromise"}})", aMark), std::string::npos) << body;
  EXPECT_NE(body.find(R"(","reason":"unspecified"}})"), std::string::npos) << body;

  Response status = Fetch(s.base() + "/api/crl");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(R"("number":3,"revoked":2,)"), std::string::npos) << status.body;
}

TEST(Revocation, RefusedRequests) {
  Server s;
  MakeRoot(s);
  Issue(s, "a.example");
  // Kept as the yardstick for the first case below: revoking with a wrong password must give the
  // same status and body as issuing with one.
  Response wrongIssue = Post(s, "/api/certs/create", R"({"dns":["x.example"],"password":"nope"})");
  WriteFile(s.store() + "/plain", "a file, not a certificate directory");
  struct Case {
    const char* name;
    Response answer;
    long status;
    std::string body;
  };
  // The requests are sent while this array is built, from top to bottom, before the loop checks
  // anything. The order is part of the test: if a refused request had revoked a.example, "first
  // revocation" would get 409 instead of 200, and "second revocation" needs the first to have
  // succeeded.
  const Case cases[] = {
      {"wrong password answers as issuance does", Revoke(s, "a.example", "superseded", "nope"),
       wrongIssue.status, wrongIssue.body},
      {"unknown reason", Revoke(s, "a.example", "affiliationChanged"), 400,
       "reason must be one of unspecified, keyCompromise, superseded, cessationOfOperation\n"},
      {"unknown domain", Revoke(s, "nothing.example", "superseded"), 404,
       "Certificate not found\n"},
      {"outside the store", Revoke(s, "..", "superseded"), 404, "Certificate not found\n"},
      {"the root is no certificate entry", Revoke(s, "root", "superseded"), 404,
       "Certificate not found\n"},
      {"a plain file", Revoke(s, "plain", "superseded"), 404, "Certificate not found\n"},
      {"not JSON", Post(s, "/api/certs/revoke", "{"), 400, "invalid JSON format\n"},
      {"GET", Fetch(s.base() + "/api/certs/revoke"), 405, "Method not allowed\n"},
      {"first revocation", Revoke(s, "a.example", "cessationOfOperation"), 200,
       R"({"status": "success", "message": "Certificate revoked successfully"})"},
      {"second revocation", Revoke(s, "a.example", "keyCompromise"), 409,
       "certificate already revoked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(c.answer.body, c.body);
  }
  // The first case only compares two answers with each other, so the actual status is pinned here.
  EXPECT_EQ(wrongIssue.status, 403);
  // Only the one revocation: the CRL went from 1 (issuance) to 2.
  std::string text = OpenSSL("crl -inform DER -in " + SaveCrl(s) + " -noout -text");
  EXPECT_EQ(After(text, "X509v3 CRL Number:"), "2") << text;
  EXPECT_EQ(After(text, "X509v3 CRL Reason Code:"), "Cessation Of Operation") << text;
  EXPECT_EQ(Post(s, "/crl.der", "").status, 405);

  // The audit log has the revocation with the serial, and the refused second one.
  std::string serial;
  // The audit log writes the serial in decimal while openssl prints hex, so 1F has to become 31.
  // Python does the conversion because a certificate serial can be longer than the built-in
  // integer types.
  ASSERT_EQ(
      Shell("python3 -c 'print(int(\"" + SerialOf(Cert(s, "a.example")) + "\", 16))'", &serial), 0);
  serial = serial.substr(0, serial.find('\n'));
  const std::string audit = ReadFile(s.store() + "/root/audit.log");
  EXPECT_NE(audit.find(R"("action":"cert.revoke","name":"a.example","serial":")" + serial +
                       R"(","result":"success","status":200})"),
            std::string::npos)
      << audit;
  // The refused attempt is logged with the same serial as the successful one, plus the error text.
  EXPECT_NE(
      audit.find(R"("action":"cert.revoke","name":"a.example","serial":")" + serial +
                 R"(","result":"failure","status":409,"error":"certificate already revoked"})"),
      std::string::npos)
      << audit;
  EXPECT_EQ(audit.find("root-pw"), std::string::npos) << "never a password";
}

// A login is a moment the root password is at hand: a missing or half-spent
// CRL is signed then, once; the audit log records each login attempt.
TEST(Revocation, LoginSignsADueCrlOnce) {
  Server s({.requireLogin = true});
  MakeRoot(s);  // from loopback while no root exists
  // Creating the root uses the password as well but signs no CRL, so the one found after the login
  // below comes from that login.
  ASSERT_EQ(Fetch(s.base() + "/crl.der").status, 404);
  auto login = [&](const std::string& password) {
    return Post(s, "/api/login", R"({"password":")" + password + R"("})");
  };
  EXPECT_EQ(login("wrong").status, 401);
  EXPECT_EQ(Fetch(s.base() + "/crl.der").status, 404) << "no CRL for a wrong password";
  ASSERT_EQ(login(kPassword).status, 200);
  const std::string crl = SaveCrl(s);
  OpenSSL("crl -inform DER -in " + crl + " -CAfile " + s.store() + "/root/root.crt -noout");
  EXPECT_EQ(After(OpenSSL("crl -inform DER -in " + crl + " -noout -text"), "X509v3 CRL Number:"),
            "1");
  ASSERT_EQ(login(kPassword).status, 200);
  EXPECT_EQ(
      After(OpenSSL("crl -inform DER -in " + SaveCrl(s) + " -noout -text"), "X509v3 CRL Number:"),
      "1")
      << "a fresh CRL is not signed again";

  const std::string audit = ReadFile(s.store() + "/root/audit.log");
  EXPECT_NE(audit.find(R"("action":"login","name":"","serial":"","result":"failure","status":401)"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("action":"login","name":"","serial":"","result":"success","status":200,)"
                       R"("user":"root-password"})"),
            std::string::npos)
      << audit;
  // Looks for the mistyped password from the first login. The search covers the whole log, so no
  // error text in it may contain this word either.
  EXPECT_EQ(audit.find("wrong"), std::string::npos) << "never a password";
  EXPECT_EQ(audit.find(kPassword), std::string::npos) << "never a password";
}

// curl with the CRL refuses a TLS server that presents a revoked certificate.
TEST(Revocation, TlsClientRefusesRevokedServer) {
  Server s;
  MakeRoot(s);
  Issue(s, "revoked.example");
  Issue(s, "good.example");
  ASSERT_EQ(Revoke(s, "revoked.example", "keyCompromise").status, 200);
  // Called for the crl.pem it writes, which curl reads below; the returned DER path is not needed.
  SaveCrl(s);
  // The good certificate is the control: with the same root, CRL and options it must be accepted,
  // so the refusal can only stem from the revocation.
  for (const std::string name : {"revoked.example", "good.example"}) {
    SCOPED_TRACE(name);
    const int port = FreePort();
    const std::string dir = s.store() + "/" + name + "/" + name;
    std::string pid;
    // The shell puts the server in the background and prints its process id. Sending the server's
    // own output to /dev/null leaves the id as the only text, which stoi needs later.
    ASSERT_EQ(Shell("openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port) +
                        " -cert " + dir + ".crt -key " + dir + ".key >/dev/null 2>&1 & echo $!",
                    &pid),
              0);
    // Waits until the port accepts connections, for 100 tries 50 ms apart, about 5 seconds.
    // Without this curl could fail merely because the server was not up yet.
    for (int i = 0; i < 100; ++i) {
      int fd = ConnectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string out;
    // --resolve points the name at loopback, so curl checks the certificate against the real host
    // name without DNS. -sS hides the progress display but keeps the error message that is
    // searched below.
    const int rc =
        Shell("curl -sS --max-time 10 --cacert " + s.store() + "/root/root.crt --crlfile " +
                  s.dir() + "/crl.pem --resolve " + name + ":" + std::to_string(port) +
                  ":127.0.0.1 https://" + name + ":" + std::to_string(port) + "/ -o /dev/null",
              &out);
    ::kill(std::stoi(pid), SIGTERM);
    if (name == "revoked.example") {
      EXPECT_NE(rc, 0);
      EXPECT_NE(out.find("revoked"), std::string::npos) << out;
    } else {
      EXPECT_EQ(rc, 0) << out;
    }
  }
}

}  // namespace
}  // namespace vantro::test

// Profiles and the root's purposes, judged by openssl: `verify -purpose`
// for every profile, a real mTLS handshake with `openssl s_server -Verify`,
// S/MIME with `openssl cms`, the PKCS #12 with `openssl pkcs12`, and the
// Apple identity profile with Python's plistlib.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Tests that ask a server for certificates over its HTTP API and then hand the files it wrote to
// other programs for a verdict. RootedServer makes the root in its constructor, and a test then
// calls Create and finds the results through Crt and Key. The text passed for the root decides
// which purposes it carries, and so which profiles can be issued under it. Each test builds its
// own server, so nothing but this password is shared between them. TlsServer runs beside it and
// needs its certificate and key files in place before it is constructed.
constexpr const char* kPassword = "profile-pw";

// A server with a root made from rootExtra (members added to the request).
class RootedServer {
 public:
  // rootExtra is pasted in right after the closing quote of KeyPassword, so it must be empty or
  // begin with a comma: `,"ExtKeyUsage":[]` gives `"KeyPassword":"profile-pw","ExtKeyUsage":[]}`.
  explicit RootedServer(const std::string& rootExtra) {
    Response root =
        Post(s, "/api/certs/root",
             std::string(R"({"CommonName":"Profiles Root","ValidityYears":2,"KeyPassword":")") +
                 kPassword + "\"" + rootExtra + "}");
    // The ASSERT form returns from the function, which GoogleTest does not allow in a constructor.
    // A failed root is therefore only recorded, and the test body still runs.
    EXPECT_EQ(root.status, 200) << root.body;
  }
  Server s;
  std::string Root() const { return s.store() + "/root/root.crt"; }
  // The password is appended after a comma, so members must hold at least one member and must not
  // end in a comma itself.
  Response Create(const std::string& members) const {
    return Post(s, "/api/certs/create", "{" + members + R"(,"password":")" + kPassword + R"("})");
  }
  // Directory and file share the entry's name, so "bob" gives STORE/bob/bob.crt. Names may hold
  // spaces ("Build Robot"), which is why the paths are put in single quotes in shell commands.
  std::string Crt(const std::string& name) const {
    return s.store() + "/" + name + "/" + name + ".crt";
  }
  std::string Key(const std::string& name) const {
    return s.store() + "/" + name + "/" + name + ".key";
  }
};

// Returns the printed text and drops the exit status. Acceptance is exactly the certificate's path
// followed by ": OK" and a newline, and callers compare with that whole string.
std::string Verify(const std::string& root, const std::string& purpose, const std::string& crt) {
  std::string out;
  Shell("openssl verify -purpose " + purpose + " -CAfile '" + root + "' '" + crt + "'", &out);
  return out;
}

// The empty list has to be sent explicitly: with the member left out, the root gets serverAuth and
// clientAuth, and the email and codesign cases would be refused.
TEST(CsrProfiles, EachProfileServesItsPurposeUnderARootWithoutPurposes) {
  RootedServer r(R"(,"ExtKeyUsage":[])");
  // The root carries no extendedKeyUsage at all.
  EXPECT_EQ(OpenSSL("x509 -in '" + r.Root() + "' -noout -text").find("Extended Key Usage"),
            std::string::npos);
  struct Case {
    const char* name;
    std::string members;
    // Directory name the server is expected to pick: the common name where the case gives one,
    // otherwise its DNS name or its e-mail address.
    std::string entry;
    std::string purpose;       // verifies
    std::string notPurpose;    // refused
    std::string usageText;     // openssl's extended key usage line
    std::string keyUsageText;  // openssl's key usage line
    // Each value ends with the closing brace, so it also pins that nothing follows these members:
    // `"Profile":"codesign"}` would not match if an address list came after it.
    std::string listed;        // what the listing's summary adds
  };
  // The expected key usage varies with the case: the two cases with the default key and a TLS
  // purpose add Key Encipherment, while the ECDSA e-mail case and codesign expect Digital
  // Signature alone.
  const Case cases[] = {
      {"client with e-mail",
       R"("profile":"client","commonname":"bob","email":["bob@home.example"])", "bob", "sslclient",
       "sslserver", "TLS Web Client Authentication", "Digital Signature, Key Encipherment",
       R"("Profile":"client","EmailAddresses":["bob@home.example"]})"},
      {"server+client", R"("profile":"server+client","dns":["both.home.arpa"])", "both.home.arpa",
       "sslserver", "smimesign", "TLS Web Server Authentication, TLS Web Client Authentication",
       "Digital Signature, Key Encipherment", R"("Profile":"server+client"})"},
      {"email on an ec key",
       R"("profile":"email","keytype":"ecdsa-p256","email":["carol@home.example"])",
       "carol@home.example", "smimesign", "sslclient", "E-mail Protection", "Digital Signature",
       R"("Profile":"email","EmailAddresses":["carol@home.example"]})"},
      // This openssl has no codesign purpose: any chain, and the usage line.
      {"codesign", R"("profile":"codesign","commonname":"Build Robot")", "Build Robot", "any",
       "sslserver", "Code Signing", "Digital Signature", R"("Profile":"codesign"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response made = r.Create(c.members);
    // Fatal, because the checks below read the certificate that this request should have written.
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string crt = r.Crt(c.entry);
    EXPECT_EQ(Verify(r.Root(), c.purpose, crt), crt + ": OK\n");
    // The same files have just verified for the other purpose, so the chain itself is sound and a
    // different answer here comes from the purpose.
    EXPECT_NE(Verify(r.Root(), c.notPurpose, crt), crt + ": OK\n");
    const std::string text = OpenSSL("x509 -in '" + crt + "' -noout -text");
    // The heading, line break and indent tie the value to this extension, and the final newline
    // rejects a longer list: "TLS Web Client Authentication" would not match if another usage
    // followed it. No "critical" after the heading means the extension is expected to be
    // non-critical.
    EXPECT_NE(text.find("Extended Key Usage: \n                " + c.usageText + "\n"),
              std::string::npos)
        << text;
    // Requiring "critical" here also keeps the search from matching the tail of the "Extended Key
    // Usage" heading, which lacks that word.
    EXPECT_NE(text.find("Key Usage: critical\n                " + c.keyUsageText + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(Fetch(r.s.base() + "/api/certs").body.find(c.listed), std::string::npos);
  }
  // Renewal keeps the profile: a client certificate stays one, with its address.
  const std::string oldKey = ReadFile(r.Key("bob"));
  // The body names only the entry and the password, so the profile and the address checked below
  // have to come from what the server already holds.
  Response renewed = Post(r.s, "/api/certs/renew",
                          std::string(R"({"domain":"bob","password":")") + kPassword + R"("})");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(ReadFile(r.Key("bob")), oldKey);
  EXPECT_EQ(Verify(r.Root(), "sslclient", r.Crt("bob")), r.Crt("bob") + ": OK\n");
  EXPECT_NE(Verify(r.Root(), "sslserver", r.Crt("bob")), r.Crt("bob") + ": OK\n");
  EXPECT_NE(OpenSSL("x509 -in '" + r.Crt("bob") + "' -noout -ext subjectAltName")
                .find("email:bob@home.example"),
            std::string::npos);
}

TEST(CsrProfiles, RefusedRequestsMakeNoKey) {
  RootedServer r("");  // the default root: serverAuth and clientAuth only
  // Taken once the root exists, so that any later difference is due to the refused requests.
  const auto before = Snapshot(r.s.store());
  struct Case {
    const char* name;
    std::string members;
    std::string text;
  };
  // Create sends the right password each time, so the refusal comes from the members alone. The
  // capital S in "Server" shows that profile names are matched with their case.
  const Case cases[] = {
      {"email under the default root", R"("profile":"email","email":["dave@home.example"])",
       "the CA certificate's extended key usage does not include emailProtection\n"},
      {"codesign under the default root", R"("profile":"codesign","commonname":"Robot")",
       "the CA certificate's extended key usage does not include codeSigning\n"},
      {"client without a common name", R"("profile":"client")",
       "the client profile needs a common name\n"},
      {"client with dns names", R"("profile":"client","commonname":"eve","dns":["eve.example"])",
       "the client profile takes no DNS names\n"},
      {"email without an address", R"("profile":"email","commonname":"Frank")",
       "the email profile needs at least one e-mail address\n"},
      {"a malformed address", R"("profile":"client","commonname":"g","email":["g@@home.example"])",
       "invalid e-mail address \"g@@home.example\"\n"},
      {"server with an address", R"("dns":["s.home.arpa"],"email":["s@home.example"])",
       "the server profile takes no e-mail address\n"},
      {"a common name that is no directory name", R"("profile":"client","commonname":"a/b")",
       "the certificate's name \"a/b\" is not a valid certificate directory name\n"},
      {"unknown profile", R"("profile":"Server","dns":["s.home.arpa"])",
       "unknown profile \"Server\": use server, client, server+client, email or codesign\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response made = r.Create(c.members);
    // Non-fatal checks, so one wrong answer does not hide the results of the remaining cases.
    EXPECT_EQ(made.status, 400);
    EXPECT_EQ(made.body, c.text);
  }
  // One comparison after the loop covers all the cases, as an empty text means that no difference
  // was found.
  EXPECT_EQ(Changes(before, Snapshot(r.s.store())), "");

  // A root asked for an unknown purpose is refused before its key is made.
  Server other;
  Response bad = Post(other, "/api/certs/root",
                      R"({"CommonName":"X","KeyPassword":"p","ExtKeyUsage":["anyPurpose"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "invalid ExtKeyUsage \"anyPurpose\": use serverAuth, clientAuth, emailProtection or "
            "codeSigning\n");
  EXPECT_FALSE(Exists(other.store() + "/root"));
}

// openssl s_server asking for a client certificate; curl presents one.
class TlsServer {
 public:
  TlsServer(const std::string& dir, const std::string& root, int port) : port_(port) {
    // `exec` makes openssl take over the shell's process, so pid_ is openssl itself; otherwise the
    // signal in the destructor would reach only the shell. -Verify demands a client certificate,
    // -verify_return_error ends the handshake when its check fails, and -www answers a request
    // with a page, which gives curl its 200.
    const std::string cmd = "cd '" + dir + "' && exec openssl s_server -quiet -www -accept " +
                            std::to_string(port) + " -cert srv.crt -key srv.key -Verify 1 " +
                            "-verify_return_error -CAfile '" + root + "' >s_server.log 2>&1";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
      // the buffers the child inherited from the test process.
      _exit(127);
    }
    // Wait until it accepts connections (bounded).
    for (int i = 0; i < 200; ++i) {
      int fd = ConnectLoopback(port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TlsServer() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal, hence the guard.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child, so no zombie remains and the process is gone before the test's
      // next cleanup step.
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(CsrProfiles, MutualTlsWithAClientCertificateItsPkcs12AndAppleProfile) {
  RootedServer r("");
  // The name has to be localhost because curl compares it with the host in the URL used below.
  ASSERT_EQ(r.Create(R"("dns":["localhost"])").status, 200);
  ASSERT_EQ(r.Create(R"("profile":"client","commonname":"laptop","keytype":"ecdsa-p256")").status,
            200);
  const std::string dir = r.s.dir() + "/mtls";
  // srv.crt and srv.key are the fixed names in TlsServer's command line, so the copies must exist
  // before that object is built.
  ASSERT_EQ(Shell("mkdir -p '" + dir + "' && cp '" + r.Crt("localhost") + "' '" + dir +
                  "/srv.crt' && cp '" + r.Key("localhost") + "' '" + dir + "/srv.key'"),
            0);
  // A client certificate from another CA, for the refusal.
  ASSERT_EQ(Shell("cd '" + dir +
                  "' && openssl req -x509 -newkey ec -pkeyopt "
                  "ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.crt -subj "
                  "/CN=laptop -days 2 >/dev/null 2>&1"),
            0);
  const int port = FreePort();
  TlsServer tls(dir, r.Root(), port);
  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  std::string out;
  // A 200 proves both directions at once: curl checked the server against the root, and the server
  // accepted the client certificate.
  EXPECT_EQ(Shell("curl -sS -o /dev/null -w '%{http_code}' --cacert '" + r.Root() + "' --cert '" +
                      r.Crt("laptop") + "' --key '" + r.Key("laptop") + "' " + url,
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "200");
  // Only a nonzero exit is required, not a particular code. The success just before shows the
  // server is up, so the failure comes from the certificate.
  EXPECT_NE(Shell("curl -sS -o /dev/null --cacert '" + r.Root() + "' --cert '" + dir +
                      "/other.crt' --key '" + dir + "/other.key' " + url + " 2>/dev/null",
                  &out),
            0);
  EXPECT_NE(
      Shell("curl -sS -o /dev/null --cacert '" + r.Root() + "' " + url + " 2>/dev/null", &out), 0);

  // The PKCS #12 opens with its password and holds the key and both certificates.
  Response p12 = Post(r.s, "/api/certs/pkcs12", R"({"domain":"laptop","password":"p12-pw"})");
  ASSERT_EQ(p12.status, 200) << p12.body;
  WriteFile(dir + "/laptop.p12", p12.body);
  const std::string certs =
      OpenSSL("pkcs12 -in '" + dir + "/laptop.p12' -passin pass:p12-pw -nokeys");
  EXPECT_NE(certs.find("subject=CN = laptop"), std::string::npos) << certs;
  EXPECT_NE(certs.find("subject=CN = Profiles Root"), std::string::npos) << certs;

  // The Apple profile: an identity payload (the PKCS #12 under the same
  // password, which the profile does not carry) and the root.
  Response profile = Fetch(r.s.base() + "/api/certs/mobileconfig/?domain=laptop&password=p12-pw");
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.Header("Content-Type"), "application/x-apple-aspen-config");
  // The password travels in the query, so this checks that it is not echoed into the document.
  EXPECT_EQ(profile.body.find("p12-pw"), std::string::npos);
  WriteFile(dir + "/laptop.mobileconfig", profile.body);
  // A failed assert makes Python exit nonzero, which is what the test looks at. The script sits
  // inside double quotes for the shell, so it uses only single quotes itself. plistlib returns
  // data values as bytes, which can be written straight to files for openssl.
  ASSERT_EQ(Shell("cd '" + dir +
                      "' && python3 -c \"\n"
                      "import plistlib\n"
                      "p = plistlib.load(open('laptop.mobileconfig','rb'))\n"
                      "assert p['PayloadType'] == 'Configuration'\n"
                      "t = [c['PayloadType'] for c in p['PayloadContent']]\n"
                      "assert t == ['com.apple.security.pkcs12', 'com.apple.security.root'], t\n"
                      "assert 'Password' not in p['PayloadContent'][0]\n"
                      "open('id.p12','wb').write(p['PayloadContent'][0]['PayloadContent'])\n"
                      "open('root.der','wb').write(p['PayloadContent'][1]['PayloadContent'])\n\"",
                  &out),
            0)
      << out;
  EXPECT_NE(OpenSSL("pkcs12 -in '" + dir + "/id.p12' -passin pass:p12-pw -nodes")
                .find("subject=CN = laptop"),
            std::string::npos);
  // The fingerprint is a hash of the DER encoding, so the DER copy and the PEM file give the same
  // line when they hold the same certificate.
  EXPECT_EQ(OpenSSL("x509 -inform DER -in '" + dir + "/root.der' -noout -fingerprint -sha256"),
            OpenSSL("x509 -in '" + r.Root() + "' -noout -fingerprint -sha256"));
  // The POST form, and refusals.
  Response post = Post(r.s, "/api/certs/mobileconfig/", R"({"domain":"laptop","password":"q"})");
  EXPECT_EQ(post.status, 200);
  Response noPassword = Fetch(r.s.base() + "/api/certs/mobileconfig/?domain=laptop");
  EXPECT_EQ(noPassword.status, 400);
  EXPECT_EQ(noPassword.body, "password is required\n");
}

TEST(CsrProfiles, SmimeSignatureVerifiesUnderARootWithoutPurposes) {
  RootedServer r(R"(,"ExtKeyUsage":[])");
  ASSERT_EQ(
      r.Create(R"("profile":"email","commonname":"Mail","email":["mail@home.example"])").status,
      200);
  const std::string dir = r.s.dir();
  std::string out;
  // -binary stops openssl from converting line endings, so the verified text can be compared byte
  // for byte with "hello" and a newline.
  ASSERT_EQ(Shell("cd '" + dir +
                      "' && printf 'hello\\n' > msg.txt && openssl cms -sign -binary -in "
                      "msg.txt -signer '" +
                      r.Crt("Mail") + "' -inkey '" + r.Key("Mail") + "' -out msg.p7m 2>&1",
                  &out),
            0)
      << out;
  EXPECT_EQ(Shell("cd '" + dir + "' && openssl cms -verify -binary -in msg.p7m -CAfile '" +
                      r.Root() + "' -out verified.txt 2>&1",
                  &out),
            0)
      << out;
  EXPECT_EQ(ReadFile(dir + "/verified.txt"), "hello\n");

  // The same leaf under a root that names serverAuth and clientAuth (the
  // default) fails the purpose check: why the default root refuses to issue it.
  ASSERT_EQ(
      Shell("cd '" + dir +
                "' && openssl req -x509 -newkey ec -pkeyopt "
                "ec_paramgen_curve:P-256 -nodes -keyout eku.key -out eku.crt -subj /CN=EKU -days "
                "2 -addext 'extendedKeyUsage=serverAuth,clientAuth' >/dev/null 2>&1 && "
                "openssl req -new -key '" +
                r.Key("Mail") +
                "' -subj /CN=Mail -addext extendedKeyUsage=emailProtection -addext "
                "subjectAltName=email:mail@home.example | openssl x509 -req -copy_extensions "
                "copyall -CA eku.crt -CAkey eku.key -out resigned.crt -days 1 "
                "2>&1 && openssl cms -sign -binary -in msg.txt -signer resigned.crt -inkey '" +
                r.Key("Mail") + "' -out msg2.p7m 2>&1",
            &out),
      0)
      << out;
  EXPECT_NE(Shell("cd '" + dir +
                      "' && openssl cms -verify -binary -in msg2.p7m -CAfile eku.crt -out "
                      "/dev/null 2>&1",
                  &out),
            0);
  // Pins the reason, so a failure for another cause, such as a damaged message, does not pass. It
  // relies on 2>&1 above, as openssl prints its errors to stderr.
  EXPECT_NE(out.find("unsuitable certificate purpose"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantro::test

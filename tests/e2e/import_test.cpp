// Bringing an existing CA, against the real binary: CAs made by openssl, as
// an administrator would bring them, and what the system signs afterwards
// judged by openssl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// The password the server is to keep an imported key under. It differs from the passphrase on the
// openssl keys, so a test can tell which of the two opens the stored file, and later issuing
// requests have to send it.
constexpr const char* kNewPassword = "new-root-pw";

// The text as a JSON string literal.
std::string Json(const std::string& text) {
  // Escapes newline, quote and backslash, which is enough for PEM text and the passwords used
  // here: a line break becomes a backslash and an n, since JSON allows no raw newline in a string.
  // Other control characters pass through as they are, so callers must keep tabs and carriage
  // returns out.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An empty chain leaves the "chain" field out altogether instead of sending an empty list, which
// is how the cases without a chain are made. Both passwords are sent even when empty, so ""
// reaches the server as a present but empty value.
std::string ImportBody(const std::string& cert, const std::string& key,
                       const std::string& keyPassword, const std::vector<std::string>& chain = {},
                       const std::string& password = kNewPassword) {
  std::string body = "{\"certificate\":" + Json(cert) + ",\"key\":" + Json(key) +
                     ",\"keyPassword\":" + Json(keyPassword) + ",\"password\":" + Json(password);
  if (!chain.empty()) {
    body += ",\"chain\":[";
    // The comma goes before every element but the first, so two certificates give ["A","B"] and
    // one gives ["A"].
    for (size_t i = 0; i < chain.size(); ++i) body += (i ? "," : "") + Json(chain[i]);
    body += "]";
  }
  return body + "}";
}

// CAs made by openssl in a directory of their own: dir/NAME.crt and NAME.key.
struct OutsideCas {
  // Each instance gets a fresh directory, so tests can reuse names such as Root. A copy would
  // share the directory, and the first destructor to run would take the files from both, so keep
  // it as a plain local.
  std::string dir = MakeTempDir();
  ~OutsideCas() { Shell("rm -rf '" + dir + "'"); }

  std::string Path(const std::string& name, const char* ext) const {
    return dir + "/" + name + "." + ext;
  }
  // Cert and Key return the PEM text for a request body; Path gives the file name for an openssl
  // command line.
  std::string Cert(const std::string& name) const { return ReadFile(Path(name, "crt")); }
  std::string Key(const std::string& name) const { return ReadFile(Path(name, "key")); }

  // A self-signed certificate; keyArgs choose the key and its protection.
  void Root(const std::string& name, const std::string& keyArgs, const std::string& exts) {
    // The name serves as file stem and common name alike and goes unquoted into the command, so it
    // must hold no spaces: "Other" gives Other.key, Other.crt and the subject CN=Other. The
    // extensions are command-line arguments here, unlike those that Signed takes.
    OpenSSL("req -x509 -new " + keyArgs + " -keyout " + Path(name, "key") + " -out " +
            Path(name, "crt") + " -days 365 -subj /CN=" + name + " " + exts + " 2>&1");
  }
  // A certificate for a new RSA key, signed by issuer.
  void Signed(const std::string& name, const std::string& issuer, const std::string& exts) {
    // The issuer's certificate and key must already exist, so Root has to run first. The new key
    // is unencrypted, which is why imports of these certificates send an empty keyPassword.
    OpenSSL("req -new -newkey rsa:2048 -noenc -keyout " + Path(name, "key") + " -out " +
            Path(name, "csr") + " -subj /CN=" + name + " 2>&1");
    // These are lines of an openssl extension file, one per extension, and not -addext arguments.
    WriteFile(Path(name, "ext"), exts);
    // The passphrase is for the issuer's key, so an encrypted issuer must have been made with this
    // same one.
    OpenSSL("x509 -req -in " + Path(name, "csr") + " -CA " + Path(issuer, "crt") + " -CAkey " +
            Path(issuer, "key") + " -passin pass:outside -days 365 -extfile " + Path(name, "ext") +
            " -out " + Path(name, "crt") + " 2>&1");
  }
};

// What a root needs to be accepted. The refusal cases depart from it one property at a time.
constexpr const char* kCaExts =
    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";

TEST(Import, SelfSignedRootBecomesTheRootAndIssues) {
  struct Case {
    const char* name;
    const char* keyArgs;
    const char* keyPassword;
  };
  const Case cases[] = {
      {"encrypted PKCS #8 key", "-newkey rsa:2048 -passout pass:outside", "outside"},
      {"unencrypted key", "-newkey rsa:2048 -noenc", ""},
  };
  // Files and server are new in each turn, because a store that already has a root answers an
  // import with 409 and the second case would fail on that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutsideCas cas;
    cas.Root("Outside-Root", c.keyArgs, kCaExts);
    Server s;
    Response r = Post(s, "/api/ca/import",
                      ImportBody(cas.Cert("Outside-Root"), cas.Key("Outside-Root"), c.keyPassword));
    // A fatal failure leaves the whole test function, so a failing first case also keeps the
    // second from running.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok","importedAs":"root"})");

    // The trust anchor served is the certificate brought in.
    Response der = Fetch(s.base() + "/ca.crt");
    ASSERT_EQ(der.status, 200);
    WriteFile(s.dir() + "/served.der", der.body);
    // The server sends DER and the outside file is PEM. Passing both through openssl x509 brings
    // them to the same form, so equal text means the same certificate.
    EXPECT_EQ(OpenSSL("x509 -inform DER -in " + s.dir() + "/served.der"),
              OpenSSL("x509 -in " + cas.Path("Outside-Root", "crt")));

    // Stored re-encrypted under the new password, never as it came.
    const std::string stored = s.store() + "/root/root.key";
    // This matters most for the unencrypted case, where storing the key unchanged would leave it
    // readable on disk. The PEM header then shows that the stored form is encrypted PKCS #8.
    EXPECT_NE(ReadFile(stored), cas.Key("Outside-Root"));
    EXPECT_NE(ReadFile(stored).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    std::string out;
    EXPECT_EQ(Shell("openssl pkey -in " + stored + " -passin pass:" + kNewPassword + " -noout 2>&1",
                    &out),
              0)
        << out;
    // For the encrypted case this shows that the old passphrase no longer works; for the
    // unencrypted one it is simply a wrong password.
    EXPECT_NE(Shell("openssl pkey -in " + stored + " -passin pass:outside -noout 2>&1", &out), 0);

    // Issuance under the imported root verifies against the outside file.
    Response issued =
        Post(s, "/api/certs/create",
             R"({"dns":["a.example"],"password":")" + std::string(kNewPassword) + "\"}");
    ASSERT_EQ(issued.status, 200) << issued.body;
    // openssl verify prints the file name followed by ": OK" on success, so the verdict is looked
    // for in the text.
    EXPECT_NE(OpenSSL("verify -CAfile " + cas.Path("Outside-Root", "crt") + " " + s.store() +
                      "/a.example/a.example.crt")
                  .find(": OK"),
              std::string::npos);

    // A second import finds the root there.
    Response again =
        Post(s, "/api/ca/import",
             ImportBody(cas.Cert("Outside-Root"), cas.Key("Outside-Root"), c.keyPassword));
    // The request is the same as the one that succeeded, so even an identical root is refused and
    // not quietly accepted again.
    EXPECT_EQ(again.status, 409) << again.body;
  }
}

TEST(Import, RefusalsNameTheReasonAndChangeNothing) {
  OutsideCas cas;
  // Root's key is encrypted so that a wrong and a missing keyPassword can be tried on it. Other's
  // is plain, so the mismatch case is not held up by a password.
  cas.Root("Root", "-newkey rsa:2048 -passout pass:outside", kCaExts);
  cas.Root("Other", "-newkey rsa:2048 -noenc", kCaExts);
  // A CA by basicConstraints, so that only the missing keyCertSign can be the reason for refusing
  // it.
  cas.Root("NoCertSign", "-newkey rsa:2048 -noenc",
           "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,digitalSignature");
  // Same extensions as the good roots; just the key type differs.
  cas.Root("EcRoot", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc", kCaExts);
  // Leaf serves twice: as a certificate that is not a CA, and as a chain whose last certificate is
  // not self-signed.
  cas.Signed("Leaf", "Root", "basicConstraints=critical,CA:FALSE\n");
  cas.Signed(
      "Sub", "Root",
      "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");

  struct Case {
    const char* name;
    std::string body;
    const char* words;
  };
  // The expected words tie each 400 to its own check, since the status alone would also pass if an
  // earlier check refused the request. For the same reason the leaf is sent with its root as
  // chain, so that a missing chain cannot be the complaint. The last body is written by hand
  // because ImportBody can only send a list.
  const Case cases[] = {
      {"key of another certificate", ImportBody(cas.Cert("Root"), cas.Key("Other"), ""),
       "the key does not match the certificate"},
      {"not a CA", ImportBody(cas.Cert("Leaf"), cas.Key("Leaf"), "", {cas.Cert("Root")}),
       "not a CA certificate"},
      {"keyUsage without keyCertSign",
       ImportBody(cas.Cert("NoCertSign"), cas.Key("NoCertSign"), ""), "keyCertSign"},
      {"wrong key password", ImportBody(cas.Cert("Root"), cas.Key("Root"), "wrong"),
       "keyPassword does not open the key"},
      {"encrypted key without password", ImportBody(cas.Cert("Root"), cas.Key("Root"), ""),
       "keyPassword is needed"},
      {"intermediate without chain", ImportBody(cas.Cert("Sub"), cas.Key("Sub"), ""),
       "the chain up to its root is needed"},
      {"intermediate with a chain to another root",
       ImportBody(cas.Cert("Sub"), cas.Key("Sub"), "", {cas.Cert("Other")}),
       "the chain does not verify"},
      {"chain that ends in no root",
       ImportBody(cas.Cert("Sub"), cas.Key("Sub"), "", {cas.Cert("Leaf")}),
       "does not end in a self-signed root"},
      {"EC root", ImportBody(cas.Cert("EcRoot"), cas.Key("EcRoot"), ""), "RSA key"},
      {"no certificate", ImportBody("hello", cas.Key("Other"), ""), "not a PEM certificate"},
      {"no key", ImportBody(cas.Cert("Other"), "hello", ""), "not a PEM private key"},
      {"chain of the wrong type", R"({"certificate":"x","key":"y","chain":"z"})",
       "chain must be a list"},
  };
  // One server takes all cases. That works only while refusals leave nothing behind: a stored root
  // would turn the next answer into 409.
  Server s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Post(s, "/api/ca/import", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.words), std::string::npos) << r.body;
    EXPECT_FALSE(Exists(s.store() + "/root")) << "nothing stored";
  }
}

// Like root creation, the import is open only with the setup code while
// there is no root, and it logs its caller in with the new password.
TEST(Import, NeedsTheSetupCodeWhereLoginIsRequired) {
  OutsideCas cas;
  cas.Root("Root", "-newkey rsa:2048 -noenc", kCaExts);
  ServerConfig config;
  config.requireLogin = true;
  Server s(config);
  const std::string body = ImportBody(cas.Cert("Root"), cas.Key("Root"), "");
  // Sent bare through Fetch. The same body succeeds through Post further down, so its content
  // cannot be why it is refused here.
  Response without =
      Fetch(s.base() + "/api/ca/import", {.method = "POST", .body = body, .sendBody = true});
  EXPECT_GE(without.status, 400) << without.body;
  EXPECT_FALSE(Exists(s.store() + "/root"));
  // Has to come before the import that succeeds, since afterwards an existing root would be the
  // reason to refuse.
  Response emptyPassword =
      Post(s, "/api/ca/import", ImportBody(cas.Cert("Root"), cas.Key("Root"), "", {}, ""));
  EXPECT_EQ(emptyPassword.status, 400) << emptyPassword.body;
  // Also shows that the two refused attempts have not used up the caller's right to import.
  Response with = Post(s, "/api/ca/import", body);
  ASSERT_EQ(with.status, 200) << with.body;
  EXPECT_FALSE(CookieOf(with).empty());
}

// Issuance through a CA signed elsewhere verifies up to the outside root,
// which is the trust anchor served at /ca.crt; the intermediate travels as
// the untrusted middle.
void ExpectIssuesUnder(const Server& s, const std::string& outsideRoot,
                       const std::string& intermediatePem) {
  // The CA must already be installed under kNewPassword. outsideRoot is a file path, while
  // intermediatePem is the certificate text. A failed ASSERT leaves only this function and not the
  // test that called it, so callers make this their last step.
  Response der = Fetch(s.base() + "/ca.crt");
  ASSERT_EQ(der.status, 200);
  WriteFile(s.dir() + "/served.der", der.body);
  EXPECT_EQ(OpenSSL("x509 -inform DER -in " + s.dir() + "/served.der"),
            OpenSSL("x509 -in " + outsideRoot));
  Response issued =
      Post(s, "/api/certs/create",
           R"({"dns":["a.example"],"password":")" + std::string(kNewPassword) + "\"}");
  ASSERT_EQ(issued.status, 200) << issued.body;
  WriteFile(s.dir() + "/intermediate.pem", intermediatePem);
  const std::string leaf = s.store() + "/a.example/a.example.crt";
  // Only the outside root is trusted; the certificate given with -untrusted may help to build the
  // chain but cannot end it.
  EXPECT_NE(OpenSSL("verify -CAfile " + outsideRoot + " -untrusted " + s.dir() +
                    "/intermediate.pem " + leaf)
                .find(": OK"),
            std::string::npos);
  // Without the intermediate the leaf does not chain: it was not the root
  // that signed it.
  std::string out;
  EXPECT_NE(Shell("openssl verify -CAfile " + outsideRoot + " " + leaf + " 2>&1", &out), 0);
}

TEST(Import, IntermediateWithItsChainBecomesTheIssuingCa) {
  OutsideCas cas;
  cas.Root("Root", "-newkey rsa:2048 -passout pass:outside", kCaExts);
  cas.Signed(
      "Sub", "Root",
      "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
  Server s;
  Response r = Post(s, "/api/ca/import",
                    ImportBody(cas.Cert("Sub"), cas.Key("Sub"), "", {cas.Cert("Root")}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply also hands out a password for the issuing key. The match stops at the opening quote
  // because that value is not known beforehand, and it relies on the two fields standing next to
  // each other.
  EXPECT_NE(r.body.find(R"("importedAs":"issuing","keyPassword":")"), std::string::npos) << r.body;
  EXPECT_FALSE(Exists(s.store() + "/root/root.key")) << "the outside root's key is not ours";
  ExpectIssuesUnder(s, cas.Path("Root", "crt"), cas.Cert("Sub"));
}

TEST(Import, SubCaRequestSignedElsewhereIsInstalled) {
  OutsideCas cas;
  cas.Root("Company-Root", "-newkey rsa:2048 -passout pass:outside", kCaExts);
  Server s;
  // Installing before any request, and asking without a password, refuse.
  EXPECT_EQ(Post(s, "/api/ca/subca/certificate",
                 "{\"password\":\"x\",\"certificate\":" + Json(cas.Cert("Company-Root")) + "}")
                .status,
            404);
  EXPECT_EQ(Post(s, "/api/ca/subca/request", R"({"CommonName":"Vantro Sub"})").status, 400);

  Response csr = Post(s, "/api/ca/subca/request",
                      R"({"password":")" + std::string(kNewPassword) +
                          R"(","CommonName":"Vantro Sub","keytype":"ecdsa-p256"})");
  ASSERT_EQ(csr.status, 200) << csr.body;
  // Saved under the name Sub so that, once signed, cas.Cert("Sub") finds the certificate beside
  // it.
  WriteFile(cas.Path("Sub", "csr"), csr.body);
  // A well-formed request with a valid self-signature, asking to be a CA.
  const std::string text =
      OpenSSL("req -in " + cas.Path("Sub", "csr") + " -verify -noout -text 2>&1");
  EXPECT_NE(text.find("CN = Vantro Sub"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_NE(text.find("Certificate Sign"), std::string::npos) << text;
  // An encrypted key begins with BEGIN ENCRYPTED PRIVATE KEY, which does not contain the text
  // searched for, so a match would mean plain PKCS #8.
  EXPECT_EQ(ReadFile(s.store() + "/subca-request.key").find("BEGIN PRIVATE KEY"), std::string::npos)
      << "the waiting key is encrypted";

  // The company CA signs it.
  WriteFile(cas.Path("Sub", "ext"),
            "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
  // Signed cannot be used here, as it would make a key and request of its own; this certificate
  // has to carry the public key from the server's request.
  OpenSSL("x509 -req -in " + cas.Path("Sub", "csr") + " -CA " + cas.Path("Company-Root", "crt") +
          " -CAkey " + cas.Path("Company-Root", "key") +
          " -passin pass:outside -days 365 -extfile " + cas.Path("Sub", "ext") + " -out " +
          cas.Path("Sub", "crt") + " 2>&1");
  // No private key is sent: the server has kept it since the request, and the password is what
  // opens it.
  const std::string install = "{\"password\":" + Json(kNewPassword) +
                              ",\"certificate\":" + Json(cas.Cert("Sub")) + ",\"chain\":[" +
                              Json(cas.Cert("Company-Root")) + "]}";
  // The wrong password must leave the waiting request intact, or the correct installation that
  // follows would have nothing to complete.
  Response wrong = Post(s, "/api/ca/subca/certificate",
                        "{\"password\":\"wrong\",\"certificate\":" + Json(cas.Cert("Sub")) +
                            ",\"chain\":[" + Json(cas.Cert("Company-Root")) + "]}");
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_FALSE(Exists(s.store() + "/root"));
  Response installed = Post(s, "/api/ca/subca/certificate", install);
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_NE(installed.body.find(R"("importedAs":"issuing")"), std::string::npos);
  EXPECT_FALSE(Exists(s.store() + "/subca-request.key")) << "the waiting request is done";
  ExpectIssuesUnder(s, cas.Path("Company-Root", "crt"), cas.Cert("Sub"));
}

}  // namespace
}  // namespace vantro::test

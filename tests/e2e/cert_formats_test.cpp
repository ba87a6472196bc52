// /api/certs/fullchain/ and /api/certs/pkcs12 against the real binary, judged
// by openssl: the chain verifies, the PKCS #12 files open with their password
// and use the promised algorithms, and their key belongs to the certificate.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr char kPassword[] = "s3cret p\xC3\xA4ssword";

class CertFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Server>();
    const Server& s = *server_;
    Response root = Post(
        s, "/api/certs/root",
        R"({"CommonName":"Home Root CA","Organization":["Home"],"ValidityYears":10,"KeyPassword":"pw"})");
    ASSERT_EQ(root.status, 200) << root.body;
    Response cert = Post(s, "/api/certs/create",
                         R"({"dns":["nas.home.arpa","nas"],"commonname":"NAS","password":"pw"})");
    ASSERT_EQ(cert.status, 200) << cert.body;
    // ECDSA keys in the two forms a store may hold them in, issued by the
    // same root with openssl itself.
    const std::string store = s.store();
    const std::string cmd =
        "set -e; cd '" + s.dir() +
        "'; "
        "openssl ecparam -name prime256v1 -genkey -noout -out ec.key; "
        "openssl req -new -key ec.key -subj /CN=ec.home.arpa -out ec.csr; "
        "openssl x509 -req -in ec.csr -CA certs/root/root.crt -CAkey certs/root/root.key -passin "
        "pass:pw "
        "-days 30 -out ec.crt 2>/dev/null; "
        "for n in ec-sec1.home.arpa ec-pkcs8.home.arpa; do mkdir -p certs/$n; cp ec.crt "
        "certs/$n/$n.crt; done; "
        "cp ec.key certs/ec-sec1.home.arpa/ec-sec1.home.arpa.key; "
        "openssl pkcs8 -topk8 -nocrypt -in ec.key -out "
        "certs/ec-pkcs8.home.arpa/ec-pkcs8.home.arpa.key; "
        "grep -q 'BEGIN EC PRIVATE KEY' certs/ec-sec1.home.arpa/ec-sec1.home.arpa.key; "
        "grep -q 'BEGIN PRIVATE KEY' certs/ec-pkcs8.home.arpa/ec-pkcs8.home.arpa.key";
    std::string out;
    ASSERT_EQ(Shell(cmd, &out), 0) << out;
  }
  static void TearDownTestSuite() { server_.reset(); }

  static const Server& S() { return *server_; }
  static std::string Pkcs12Body(const std::string& domain, const std::string& password,
                                bool legacy) {
    return R"({"domain":")" + domain + R"(","password":")" + password + R"(","legacy":)" +
           (legacy ? "true" : "false") + "}";
  }
  // Saves a body in the server's directory and returns the path.
  static std::string Save(const std::string& name, const std::string& body) {
    const std::string path = S().dir() + "/" + name;
    WriteFile(path, body);
    return path;
  }

 private:
  static std::unique_ptr<Server> server_;
};
std::unique_ptr<Server> CertFormats::server_;

// `openssl pkcs12 args` with the password from the environment; exit status
// and output.
int Pkcs12Tool(const std::string& args, std::string* out) {
  return Shell(std::string("P12PW='") + kPassword + "' openssl pkcs12 -passin env:P12PW " + args,
               out);
}

TEST_F(CertFormats, FullChainVerifiesAgainstTheRoot) {
  Response r = Fetch(S().base() + "/api/certs/fullchain/?domain=nas.home.arpa");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(r.Header("Content-Disposition"),
            R"(attachment; filename="nas.home.arpa-fullchain.pem")");
  const std::string chain = Save("fullchain.pem", r.body);
  const std::string root = S().store() + "/root/root.crt";
  EXPECT_EQ(OpenSSL("verify -CAfile '" + root + "' -untrusted '" + chain + "' '" + chain + "'"),
            chain + ": OK\n");
  // The certificate first, then the root, as openssl re-encodes them.
  const std::string cert = S().store() + "/nas.home.arpa/nas.home.arpa.crt";
  EXPECT_EQ(r.body, OpenSSL("x509 -in '" + cert + "'") + OpenSSL("x509 -in '" + root + "'"));
}

TEST_F(CertFormats, Pkcs12FormsUseThePromisedAlgorithms) {
  struct Case {
    const char* name;
    bool legacy;
    std::string toolArgs;  // extra openssl pkcs12 arguments for reading
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"default",
       false,
       "",
       {"MAC: sha256, Iteration 600000",
        "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 600000, PRF hmacWithSHA256",
        "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 600000, PRF hmacWithSHA256"},
       {"TripleDES", "sha1", "RC2"}},
      {"legacy read with -legacy",
       true,
       "-legacy",
       {"MAC: sha1, Iteration 2048",
        "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048",
        "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"},
       {"AES", "RC2"}},
      // 3DES is in OpenSSL's default provider: the file opens without it too.
      {"legacy read without -legacy", true, "", {"MAC: sha1, Iteration 2048"}, {"RC2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Post(S(), "/api/certs/pkcs12", Pkcs12Body("nas.home.arpa", kPassword, c.legacy));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/x-pkcs12");
    EXPECT_EQ(r.Header("Content-Disposition"), R"(attachment; filename="nas.home.arpa.p12")");
    const std::string file = Save("nas.p12", r.body);
    std::string info;
    ASSERT_EQ(Pkcs12Tool("-in '" + file + "' -info -noout " + c.toolArgs, &info), 0) << info;
    for (const std::string& line : c.want)
      EXPECT_NE(info.find(line + "\n"), std::string::npos) << line << "\n" << info;
    for (const std::string& text : c.absent)
      EXPECT_EQ(info.find(text), std::string::npos) << text << "\n" << info;
    // Two certificates: the server's (with its friendly name) and the root.
    std::string certs;
    ASSERT_EQ(Pkcs12Tool("-in '" + file + "' -nokeys " + c.toolArgs, &certs), 0) << certs;
    EXPECT_NE(certs.find("friendlyName: nas.home.arpa"), std::string::npos) << certs;
    EXPECT_NE(certs.find("subject=CN = NAS"), std::string::npos) << certs;
    EXPECT_NE(certs.find("subject=O = Home, CN = Home Root CA"), std::string::npos) << certs;
    // A wrong password does not open it.
    std::string wrong;
    EXPECT_NE(
        Shell("openssl pkcs12 -in '" + file + "' -info -noout -passin pass:wrong " + c.toolArgs,
              &wrong),
        0);
  }
}

// RSA (PKCS #1, as issuance stores it) and ECDSA keys (SEC 1 and PKCS #8):
// the key inside is the certificate's.
TEST_F(CertFormats, Pkcs12KeyMatchesTheCertificateForEveryKeyForm) {
  for (const char* domain : {"nas.home.arpa", "ec-sec1.home.arpa", "ec-pkcs8.home.arpa"}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::string(domain) + (legacy ? " legacy" : ""));
      Response r = Post(S(), "/api/certs/pkcs12", Pkcs12Body(domain, kPassword, legacy));
      ASSERT_EQ(r.status, 200) << r.body;
      const std::string file = Save("k.p12", r.body);
      std::string key;
      ASSERT_EQ(
          Pkcs12Tool("-in '" + file + "' -nocerts -nodes -out '" + S().dir() + "/k.pem'", &key), 0)
          << key;
      const std::string cert = S().store() + "/" + domain + "/" + domain + ".crt";
      EXPECT_EQ(OpenSSL("pkey -in '" + S().dir() + "/k.pem' -pubout"),
                OpenSSL("x509 -in '" + cert + "' -noout -pubkey"));
      std::string chain;
      ASSERT_EQ(Pkcs12Tool("-in '" + file + "' -nokeys -out '" + S().dir() + "/c.pem'", &chain), 0)
          << chain;
      EXPECT_EQ(OpenSSL("verify -CAfile '" + S().store() + "/root/root.crt' '" + cert + "'"),
                cert + ": OK\n");
    }
  }
}

TEST_F(CertFormats, RefusedRequests) {
  // An entry without its key, as a signed request leaves one.
  ASSERT_EQ(Shell("mkdir -p '" + S().store() + "/nokey' && cp '" + S().store() +
                  "/nas.home.arpa/nas.home.arpa.crt' '" + S().store() + "/nokey/nokey.crt'"),
            0);
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string text;
  };
  const Case cases[] = {
      {"empty password", Pkcs12Body("nas.home.arpa", "", false), 400, "password is required"},
      {"no password", R"({"domain":"nas.home.arpa"})", 400, "password is required"},
      {"empty password before an unknown name", Pkcs12Body("missing", "", false), 400,
       "password is required"},
      {"password with NUL", Pkcs12Body("nas.home.arpa", "a\\u0000b", false), 400,
       "password must not contain NUL characters"},
      {"no domain", R"({"password":"x"})", 400, "domain parameter is required"},
      {"unknown domain", Pkcs12Body("missing.home.arpa", "x", false), 404,
       "Certificate file not found"},
      {"path in the name", Pkcs12Body("../root", "x", false), 404, "Certificate file not found"},
      {"no key file", Pkcs12Body("nokey", "x", false), 409,
       "no private key is stored for nokey; sign a new request"},
      {"legacy as text", R"({"domain":"nas.home.arpa","password":"x","legacy":"yes"})", 400,
       R"(invalid value for "legacy": expected a boolean, got a string)"},
      {"broken JSON", R"({"domain":)", 400, "invalid JSON: unexpected end of body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Post(S(), "/api/certs/pkcs12", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text + "\n");
  }
  EXPECT_EQ(Fetch(S().base() + "/api/certs/pkcs12").status, 405);

  struct ChainCase {
    const char* query;
    long status;
    std::string text;
  };
  const ChainCase chainCases[] = {
      {"", 400, "domain parameter is required"},
      {"?domain=", 400, "domain parameter is required"},
      {"?domain=missing", 404, "Certificate file not found"},
      {"?domain=..", 404, "Certificate file not found"},
      // The chain needs no key.
      {"?domain=nokey", 200, ""},
  };
  for (const ChainCase& c : chainCases) {
    SCOPED_TRACE(c.query);
    Response r = Fetch(S().base() + "/api/certs/fullchain/" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.text + "\n");
    }
  }
}

// A certificate from before the root was replaced chains to nothing: no
// chain or PKCS #12 that would claim it does.
TEST(CertFormatsReplacedRoot, OldCertificatesAreRefused) {
  Server s;
  const std::string root =
      R"({"CommonName":"Home Root CA","Organization":["Home"],"ValidityYears":10,"KeyPassword":"pw"})";
  ASSERT_EQ(Post(s, "/api/certs/root", root).status, 200);
  ASSERT_EQ(Post(s, "/api/certs/create",
                 R"({"dns":["old.home.arpa"],"commonname":"Old","password":"pw"})")
                .status,
            200);
  ASSERT_EQ(Shell("rm -r '" + s.store() + "/root'"), 0);
  ASSERT_EQ(Post(s, "/api/certs/root", root).status, 200);
  const std::string text = "the certificate was not issued by the current root CA";
  Response chain = Fetch(s.base() + "/api/certs/fullchain/?domain=old.home.arpa");
  EXPECT_EQ(chain.status, 404);
  EXPECT_EQ(chain.body, text + "\n");
  Response p12 = Post(s, "/api/certs/pkcs12", R"({"domain":"old.home.arpa","password":"x"})");
  EXPECT_EQ(p12.status, 404);
  EXPECT_EQ(p12.body, text + "\n");
}

}  // namespace
}  // namespace vantro::test

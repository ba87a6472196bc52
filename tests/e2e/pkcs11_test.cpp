// Keys on a PKCS #11 token, against the real binary and a real SoftHSM2 token
// in a temporary directory: the key is generated on the token by pkcs11-tool
// (sensitive, never extractable), the root is made for it, and what it signs
// is judged by openssl.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "123456";
constexpr const char* kPassword = "root-pw";

// A SoftHSM2 token "vantro" in its own directory, with an RSA-2048 key (id 01,
// label "rsa-root") and an EC P-256 key (id 02, label "ec-root").
struct Token {
  std::string dir = MakeTempDir();
  std::string conf = dir + "/softhsm2.conf";
  std::string pinFile = dir + "/pin";

  Token() {
    Shell("mkdir -p '" + dir + "/tokens'");
    WriteFile(conf, "directories.tokendir = " + dir +
                        "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
    WriteFile(pinFile, std::string(kPin) + "\n");
    Run("softhsm2-util --init-token --free --label vantro --pin " + std::string(kPin) +
        " --so-pin 87654321");
    Run(Tool("--keypairgen --key-type rsa:2048 --id 01 --label rsa-root"));
    Run(Tool("--keypairgen --key-type EC:prime256v1 --id 02 --label ec-root"));
  }
  ~Token() { Shell("rm -rf '" + dir + "'"); }

  std::string Tool(const std::string& args) const {
    return std::string("pkcs11-tool --module ") + kModule + " --token-label vantro --login --pin " +
           kPin + " " + args;
  }
  // Runs a command with this token's configuration; its output.
  std::string Run(const std::string& command, int* status = nullptr) const {
    std::string out;
    const int rc = Shell("SOFTHSM2_CONF='" + conf + "' " + command, &out);
    if (status != nullptr) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << command << "\n" << out;
    }
    return out;
  }
  ServerConfig Config(const std::string& extra = "") const {
    ServerConfig c;
    c.extraConf =
        std::string("PKCS11_MODULE=") + kModule + "\nPKCS11_PIN_FILE=" + pinFile + "\n" + extra;
    c.env = {{"SOFTHSM2_CONF", conf}};
    return c;
  }
};

std::string RootBody(const std::string& keyUri) {
  std::string body = R"({"CommonName":"Token Root","ValidityYears":5,"KeyPassword":")" +
                     std::string(kPassword) + "\"";
  if (!keyUri.empty()) body += R"(,"KeyURI":")" + keyUri + "\"";
  return body + "}";
}

// Every file of the store but the server certificates' and the issuing
// intermediate's own keys, concatenated, for searching.
std::string AllStoreFiles(const Server& s) {
  std::string out;
  Shell("find '" + s.store() +
            "' -type f ! -name '*.example.key' ! -path '*/issuing/*' -exec cat {} +",
        &out);
  return out;
}

TEST(Pkcs11, RootOnTokenSignsIssuanceAndCrl) {
  struct Case {
    const char* name;
    const char* requestUri;  // "" : none in the request
    const char* settingUri;  // ROOT_KEY_URI, "" : unset
    const char* keyId;
    const char* publicKeyWords;  // in the root's text
  };
  const Case cases[] = {
      {"RSA key named by the request", "pkcs11:token=vantro;object=rsa-root;type=private", "", "01",
       "rsaEncryption"},
      {"EC key named by ROOT_KEY_URI", "", "pkcs11:token=vantro;id=%02;type=private", "02",
       "id-ecPublicKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Token token;
    Server s(token.Config(*c.settingUri ? std::string("ROOT_KEY_URI=") + c.settingUri + "\n"
                                        : std::string()));
    Response made = Post(s, "/api/certs/root", RootBody(c.requestUri));
    ASSERT_EQ(made.status, 200) << made.body << s.Stderr();

    const std::string root = s.store() + "/root/root.crt";
    EXPECT_TRUE(Exists(root));
    EXPECT_FALSE(Exists(s.store() + "/root/root.key")) << "the key stays on the token";
    EXPECT_NE(OpenSSL("x509 -in " + root + " -noout -text").find(c.publicKeyWords),
              std::string::npos);
    // The root certifies the token's own key: its public key is the one the
    // token holds, and the self-signature verifies.
    token.Run(token.Tool(std::string("--read-object --type pubkey --id ") + c.keyId + " -o " +
                         token.dir + "/pub.der"));
    EXPECT_EQ(OpenSSL("pkey -pubin -inform DER -in " + token.dir + "/pub.der"),
              OpenSSL("x509 -in " + root + " -noout -pubkey"));
    EXPECT_NE(OpenSSL("verify -CAfile " + root + " " + root).find("OK"), std::string::npos);

    // Issuance and revocation sign on the token.
    Response issued = Post(s, "/api/certs/create",
                           R"({"dns":["a.example"],"password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(issued.status, 200) << issued.body;
    const std::string leaf = s.store() + "/a.example/a.example.crt";
    EXPECT_NE(OpenSSL("verify -CAfile " + root + " " + leaf).find(": OK"), std::string::npos);
    Response revoked = Post(s, "/api/certs/revoke",
                            R"({"domain":"a.example","reason":"keyCompromise","password":")" +
                                std::string(kPassword) + "\"}");
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    Response crl = Fetch(s.base() + "/crl.der");
    ASSERT_EQ(crl.status, 200);
    WriteFile(s.dir() + "/crl.der", crl.body);
    std::string out;
    EXPECT_EQ(Shell("openssl crl -inform DER -in " + s.dir() + "/crl.der -CAfile " + root +
                        " -noout 2>&1",
                    &out),
              0);
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    OpenSSL("crl -inform DER -in " + s.dir() + "/crl.der -out " + s.dir() + "/crl.pem");
    EXPECT_NE(Shell("openssl verify -crl_check -CRLfile " + s.dir() + "/crl.pem -CAfile " + root +
                        " " + leaf + " 2>&1",
                    &out),
              0);
    EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;

    // The root password still guards the root's acts.
    Response wrong = Post(s, "/api/certs/create", R"({"dns":["b.example"],"password":"nope"})");
    EXPECT_EQ(wrong.status, 403) << wrong.body;
    EXPECT_FALSE(Exists(s.store() + "/b.example"));

    // There is no key file to hand out.
    Response exported =
        Post(s, "/api/ca/root/export", R"({"password":")" + std::string(kPassword) + "\"}");
    EXPECT_EQ(exported.status, 400) << exported.body;
    EXPECT_NE(exported.body.find("the root key is on a PKCS #11 token"), std::string::npos)
        << exported.body;

    // The token's root signs an issuing intermediate, which then does the
    // daily signing.
    Response inter =
        Post(s, "/api/ca/intermediate", R"({"password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(inter.status, 200) << inter.body;
    const size_t begin = inter.body.find("-----BEGIN CERTIFICATE-----");
    const size_t end = inter.body.find("-----END CERTIFICATE-----");
    ASSERT_NE(end, std::string::npos) << inter.body;
    std::string pem = inter.body.substr(begin, end + 25 - begin);
    for (size_t at; (at = pem.find("\\n")) != std::string::npos;) pem.replace(at, 2, "\n");
    WriteFile(s.dir() + "/intermediate.pem", pem + "\n");
    Response daily = Post(s, "/api/certs/create", R"({"dns":["c.example"]})");
    ASSERT_EQ(daily.status, 200) << daily.body;
    EXPECT_NE(OpenSSL("verify -CAfile " + root + " -untrusted " + s.dir() + "/intermediate.pem " +
                      s.store() + "/c.example/c.example.crt")
                  .find(": OK"),
              std::string::npos);

    // Nothing of the key was ever written out: no key in the store, and the
    // token's object is sensitive and was never extractable.
    const std::string files = AllStoreFiles(s);
    EXPECT_EQ(files.find("PRIVATE KEY"), std::string::npos);
    const std::string objects = token.Run(token.Tool("--list-objects --type privkey"));
    const size_t at = objects.find(std::string("ID:         ") + c.keyId);
    ASSERT_NE(at, std::string::npos) << objects;
    const std::string access = objects.substr(objects.find("Access:", at), 80);
    EXPECT_NE(access.find("always sensitive"), std::string::npos) << objects;
    EXPECT_NE(access.find("never extractable"), std::string::npos) << objects;
  }
}

TEST(Pkcs11, BadTokenSettingsRefuseTheStart) {
  Token token;
  const std::string good =
      std::string("PKCS11_MODULE=") + kModule + "\nPKCS11_PIN_FILE=" + token.pinFile + "\n";
  struct Case {
    const char* name;
    std::string conf;
    const char* words;  // in the fatal line
  };
  const Case cases[] = {
      {"URI without module", "ROOT_KEY_URI=pkcs11:token=vantro;object=rsa-root\n",
       "ROOT_KEY_URI is set but PKCS11_MODULE is not"},
      {"module that is no library",
       "PKCS11_MODULE=./vantro.conf\nPKCS11_PIN_FILE=" + token.pinFile + "\n",
       "PKCS11_MODULE ./vantro.conf does not load"},
      {"module without PIN file", std::string("PKCS11_MODULE=") + kModule + "\n",
       "PKCS11_PIN_FILE must be set"},
      {"unreadable PIN file",
       std::string("PKCS11_MODULE=") + kModule + "\nPKCS11_PIN_FILE=./missing-pin\n",
       "PKCS11_PIN_FILE: "},
      {"PIN inside the URI", good + "ISSUING_KEY_URI=pkcs11:token=vantro;object=k?pin-value=1\n",
       "ISSUING_KEY_URI: KeyURI is not a usable pkcs11: URI: it holds the PIN"},
      {"issuing key on a token", good + "ISSUING_KEY_URI=pkcs11:token=vantro;object=ec-root\n",
       "ISSUING_KEY_URI: keeping the issuing intermediate's key on a token is not available"},
      {"URI naming a certificate", good + "ROOT_KEY_URI=pkcs11:token=vantro;type=cert\n",
       "ROOT_KEY_URI: KeyURI is not a usable pkcs11: URI: type must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    config.extraConf = c.conf;
    config.env = {{"SOFTHSM2_CONF", token.conf}};
    config.waitReady = false;
    Server s(config);
    EXPECT_EQ(s.WaitExit(60), 1);
    EXPECT_NE(s.Stderr().find(c.words), std::string::npos) << s.Stderr();
  }
}

TEST(Pkcs11, RootCreationRefusesUnusableKeys) {
  Token token;
  {
    Server s(token.Config());
    struct Case {
      const char* name;
      std::string uri;
      long status;
      const char* words;
    };
    const Case cases[] = {
        {"no such key", "pkcs11:token=vantro;object=absent;type=private", 400,
         "no private key on the token matches"},
        {"not a pkcs11 URI", "file:///etc/passwd", 400, "does not start with"},
        {"a line break smuggled in", "pkcs11:token=vantro\\nuri pkcs11:object=x", 400,
         "character the URI grammar does not allow"},
        {"unknown attribute", "pkcs11:token=vantro;colour=red", 400, "unknown attribute"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Response r = Post(s, "/api/certs/root", RootBody(c.uri));
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_NE(r.body.find(c.words), std::string::npos) << r.body;
      EXPECT_FALSE(Exists(s.store() + "/root")) << "nothing half-made";
    }
  }
  // A wrong PIN is tried once: a YubiKey blocks its PIN after a few wrong
  // ones, so later requests are refused without asking the token again.
  WriteFile(token.pinFile, "000000\n");
  Server s(token.Config());
  const std::string uri = "pkcs11:token=vantro;object=rsa-root;type=private";
  for (int attempt = 0; attempt < 2; ++attempt) {
    Response r = Post(s, "/api/certs/root", RootBody(uri));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find("the token refused the PIN of PKCS11_PIN_FILE"), std::string::npos)
        << r.body;
  }
  EXPECT_FALSE(Exists(s.store() + "/root"));
}

}  // namespace
}  // namespace vantro::test

// Renewal against the real binary: the successor is judged by openssl, and the
// replacement of the stored pair is interrupted by SIGKILL at every step.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kPassword = "renew-pw";

Response Renew(const Server& s, const std::string& domain,
               const std::string& password = kPassword) {
  return Post(s, "/api/certs/renew",
              R"({"domain":")" + domain + R"(","password":")" + password + R"("})");
}

void MakeRootAndCert(const Server& s, const std::string& createBody) {
  Response root =
      Post(s, "/api/certs/root",
           std::string(R"({"CommonName":"Renewal Root","ValidityYears":5,"KeyPassword":")") +
               kPassword + R"("})");
  ASSERT_EQ(root.status, 200) << root.body;
  Response made = Post(s, "/api/certs/create", createBody);
  ASSERT_EQ(made.status, 200) << made.body;
}

// The public half of the certificate and of the key, as openssl reads them:
// equal when the stored pair belongs together.
void ExpectMatchingPair(const std::string& store, const std::string& name) {
  const std::string base = store + "/" + name + "/" + name;
  EXPECT_EQ(OpenSSL("x509 -in " + base + ".crt -noout -pubkey"),
            OpenSSL("pkey -in " + base + ".key -pubout"));
}

std::string Field(const std::string& cert, const std::string& args) {
  return OpenSSL("x509 -in " + cert + " -noout " + args);
}

TEST(Renewal, SuccessorKeepsNamesAndLifetime) {
  Server s;
  MakeRootAndCert(s, std::string(R"({"commonname":"Web","organizationname":["Org"],)") +
                         R"("organizationunit":["Unit"],"dns":["r.example","www.r.example"],)" +
                         R"("password":")" + kPassword + R"("})");
  const std::string dir = s.store() + "/r.example/";
  const std::string crt = dir + "r.example.crt";
  const std::string oldCrt = ReadFile(crt);
  const std::string oldKey = ReadFile(dir + "r.example.key");
  WriteFile(s.dir() + "/old.crt", oldCrt);
  const std::string old = s.dir() + "/old.crt";
  // A revoked certificate can be renewed; the successor is not revoked.
  ASSERT_EQ(Post(s, "/api/certs/revoke",
                 R"({"domain":"r.example","reason":"superseded","password":")" +
                     std::string(kPassword) + R"("})")
                .status,
            200);

  Response r = Renew(s, "r.example");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status": "success", "message": "Certificate renewed successfully"})");
  EXPECT_NE(ReadFile(crt), oldCrt);
  EXPECT_NE(ReadFile(dir + "r.example.key"), oldKey);
  ExpectMatchingPair(s.store(), "r.example");
  EXPECT_NE(Field(crt, "-serial"), Field(old, "-serial"));
  EXPECT_NE(Field(crt, "-pubkey"), Field(old, "-pubkey"));
  for (const char* same :
       {"-subject", "-issuer", "-ext subjectAltName,keyUsage,extendedKeyUsage"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(Field(crt, same), Field(old, same));
  }
  EXPECT_NE(
      OpenSSL("pkey -in " + dir + "r.example.key -noout -text").find("Private-Key: (2048 bit"),
      std::string::npos);
  const time_t lifetime =
      ParseOpenSSLTime(Field(crt, "-enddate")) - ParseOpenSSLTime(Field(crt, "-startdate"));
  EXPECT_EQ(lifetime,
            ParseOpenSSLTime(Field(old, "-enddate")) - ParseOpenSSLTime(Field(old, "-startdate")));
  EXPECT_LE(std::abs(ParseOpenSSLTime(Field(crt, "-startdate")) - std::time(nullptr)), 5);
  EXPECT_EQ(OpenSSL("verify -CAfile " + s.store() + "/root/root.crt " + crt), crt + ": OK\n");
  // Only the replaced pair, no leftovers beside the root.
  std::string files;
  Shell("cd '" + s.store() + "' && find . | grep -v '^./root/audit.log$' | sort", &files);
  EXPECT_EQ(files,
            ".\n./r.example\n./r.example/r.example.crt\n./r.example/r.example.key\n./root\n"
            "./root/crl.der\n./root/root.crt\n./root/root.key\n");
  Response list = Fetch(s.base() + "/api/certs");
  EXPECT_EQ(list.body.find(R"("revoked")"), std::string::npos) << list.body;
  // The audit entry names the certificate now in the store.
  std::string hex = Field(crt, "-serial"), serial;
  hex = hex.substr(hex.find('=') + 1, hex.find('\n') - hex.find('=') - 1);
  ASSERT_EQ(Shell("python3 -c 'print(int(\"" + hex + "\", 16))'", &serial), 0);
  serial = serial.substr(0, serial.find('\n'));
  EXPECT_NE(ReadFile(s.store() + "/root/audit.log")
                .find(R"("action":"cert.renew","name":"r.example","serial":")" + serial +
                      R"(","result":"success")"),
            std::string::npos);
  EXPECT_NE(list.body.find(R"("SerialNumber")"), std::string::npos);
}

// Each key type issuance makes comes back as itself, and IP address names
// and a lifetime in days survive too.
TEST(Renewal, KeepsKeyTypeAddressesAndDays) {
  struct Case {
    const char* keytype;
    const char* keyText;  // in `openssl pkey -text`
  };
  const Case cases[] = {
      {"rsa4096", "Private-Key: (4096 bit"},
      {"ecdsa-p256", "ASN1 OID: prime256v1"},
  };
  Server s;
  Response root =
      Post(s, "/api/certs/root",
           std::string(R"({"CommonName":"Types Root","ValidityYears":5,"KeyPassword":")") +
               kPassword + R"("})");
  ASSERT_EQ(root.status, 200) << root.body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keytype);
    const std::string name = std::string(c.keytype) + ".example";
    Response made =
        Post(s, "/api/certs/create",
             R"({"dns":[")" + name + R"(","10.0.0.7","fd00::7"],"keytype":")" + c.keytype +
                 R"(","validitydays":30,"password":")" + kPassword + R"("})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string base = s.store() + "/" + name + "/" + name;
    WriteFile(s.dir() + "/old.crt", ReadFile(base + ".crt"));
    Response r = Renew(s, name);
    ASSERT_EQ(r.status, 200) << r.body;
    ExpectMatchingPair(s.store(), name);
    EXPECT_NE(OpenSSL("pkey -in " + base + ".key -noout -text").find(c.keyText), std::string::npos);
    EXPECT_EQ(Field(base + ".crt", "-ext subjectAltName,keyUsage"),
              Field(s.dir() + "/old.crt", "-ext subjectAltName,keyUsage"));
    EXPECT_NE(Field(base + ".crt", "-ext subjectAltName").find("IP Address:10.0.0.7"),
              std::string::npos);
    EXPECT_EQ(ParseOpenSSLTime(Field(base + ".crt", "-enddate")) -
                  ParseOpenSSLTime(Field(base + ".crt", "-startdate")),
              30 * 86400);
    EXPECT_NE(Field(base + ".crt", "-serial"), Field(s.dir() + "/old.crt", "-serial"));
  }
}

TEST(Renewal, RefusedRequests) {
  Server s;
  MakeRootAndCert(s, std::string(R"({"dns":["a.example"],"password":")") + kPassword + R"("})");
  const std::string before = ReadFile(s.store() + "/a.example/a.example.crt");
  const std::string rootBefore = ReadFile(s.store() + "/root/root.crt");
  Response wrongIssue = Post(s, "/api/certs/create", R"({"dns":["x.example"],"password":"nope"})");
  struct Case {
    const char* name;
    Response answer;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"wrong password answers as issuance does", Renew(s, "a.example", "nope"), wrongIssue.status,
       wrongIssue.body},
      {"unknown domain", Renew(s, "none.example"), 404, "Certificate not found\n"},
      {"the root is not renewed as a server certificate", Renew(s, "root"), 404,
       "Certificate not found\n"},
      {"outside the store", Renew(s, ".."), 404, "Certificate not found\n"},
      {"not JSON", Post(s, "/api/certs/renew", "["), 400, "invalid JSON format\n"},
      {"GET", Fetch(s.base() + "/api/certs/renew"), 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(c.answer.body, c.body);
  }
  EXPECT_EQ(ReadFile(s.store() + "/a.example/a.example.crt"), before);
  EXPECT_EQ(ReadFile(s.store() + "/root/root.crt"), rootBefore);

  // An entry without a key is a certificate whose key its holder keeps (a
  // signed request): renewal would hand out a certificate for a key nobody
  // has, so it refuses and changes nothing.
  ASSERT_EQ(Shell("rm '" + s.store() + "/a.example/a.example.key'"), 0);
  Response keyless = Renew(s, "a.example");
  EXPECT_EQ(keyless.status, 409);
  EXPECT_EQ(keyless.body, "no private key is stored for a.example; sign a new request\n");
  EXPECT_EQ(ReadFile(s.store() + "/a.example/a.example.crt"), before);
}

// The replacement killed at each of its steps: afterwards the pair on disk
// belongs together (the old one before the directory exchange, the new one
// after), and the next start lists it and clears what the kill left.
TEST(Renewal, KilledAtEveryStepLeavesAWholePair) {
  const std::string work = MakeTempDir();
  const std::string store = work + "/certs";
  ASSERT_EQ(Shell("mkdir '" + store + "'"), 0);
  {
    Server s({.createStore = false, .storeSetting = store});
    MakeRootAndCert(s, std::string(R"({"dns":["k.example"],"password":")") + kPassword + R"("})");
  }
  const std::string crt = store + "/k.example/k.example.crt";
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const std::string before = ReadFile(crt);
    {
      Server s({.createStore = false,
                .storeSetting = store,
                .env = {{"VANTRO_TEST_HOOK_KILL_AT_REPLACE_STEP", std::to_string(step)}}});
      Response r = Renew(s, "k.example");
      EXPECT_EQ(r.status, 0) << "the process should have died: " << r.body;
      EXPECT_NE(s.WaitExit(10), -1);
    }
    ExpectMatchingPair(store, "k.example");
    // Steps 1-4 come before the exchange, 5-7 after it.
    if (step <= 4) {
      EXPECT_EQ(ReadFile(crt), before);
    } else {
      EXPECT_NE(ReadFile(crt), before);
    }
    Server s({.createStore = false, .storeSetting = store});
    Response list = Fetch(s.base() + "/api/certs");
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find(R"("domain":"k.example")"), std::string::npos) << list.body;
    std::string root;
    Shell("ls -A '" + store + "/root' | grep -v '^audit.log$'", &root);
    EXPECT_EQ(root, "crl.der\nroot.crt\nroot.key\n");
    // The listing shows the pair as stored.
    EXPECT_NE(list.body.find(ReadFile(crt).substr(30, 40)), std::string::npos);
  }
  Shell("rm -rf '" + work + "'");
}

}  // namespace
}  // namespace vantro::test

namespace vantro::test {
namespace {

// The PEM text of a JSON string member in the listing ("\n" escaped).
std::string Member(const std::string& json, const std::string& name, size_t from) {
  const std::string open = "\"" + name + "\":\"";
  size_t at = json.find(open, from);
  if (at == std::string::npos) return "";
  at += open.size();
  std::string out = json.substr(at, json.find('"', at) - at);
  for (size_t i; (i = out.find("\\n")) != std::string::npos;) out.replace(i, 2, "\n");
  return out;
}

// Listings and downloads taken while the pair is being replaced again and
// again: every certificate handed out comes with its own key.
TEST(Renewal, ReadersNeverPairANewCertificateWithTheOldKey) {
  Server s;
  MakeRootAndCert(s, std::string(R"({"dns":["busy.example"],"password":")") + kPassword + R"("})");
  std::atomic<bool> done{false};
  std::thread renewer([&] {
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Renew(s, "busy.example").status, 200);
    done = true;
  });
  std::set<std::pair<std::string, std::string>> seen;
  int reads = 0;
  while (!done) {
    Response list = Fetch(s.base() + "/api/certs");
    ASSERT_EQ(list.status, 200) << list.body;
    seen.emplace(Member(list.body, "cert", 0), Member(list.body, "key", 0));
    Response zip = Fetch(s.base() + "/api/certs/download/?domain=busy.example");
    ASSERT_EQ(zip.status, 200) << zip.body;
    const std::string path = s.dir() + "/bundle.zip";
    WriteFile(path, zip.body);
    std::string cert, key;
    Shell("unzip -p '" + path + "' busy.example.crt", &cert);
    Shell("unzip -p '" + path + "' busy.example.key", &key);
    seen.emplace(cert, key);
    ++reads;
  }
  renewer.join();
  EXPECT_GT(seen.size(), 2u) << "the readers should have seen several pairs";
  int n = 0;
  for (const auto& [cert, key] : seen) {
    SCOPED_TRACE("pair " + std::to_string(n));
    const std::string base = s.dir() + "/pair" + std::to_string(n++);
    WriteFile(base + ".crt", cert);
    WriteFile(base + ".key", key);
    EXPECT_EQ(OpenSSL("x509 -in " + base + ".crt -noout -pubkey"),
              OpenSSL("pkey -in " + base + ".key -pubout"));
  }
  std::cout << "[ figures  ] " << reads << " listing+download rounds, " << seen.size()
            << " distinct pairs during 12 renewals\n";
}

}  // namespace
}  // namespace vantro::test

// /api/certs/create against the real binary: issued files are checked with the
// openssl command-line tool; races and write failures with real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kPassword = "root-pw-8ae1";

Response Create(const Server& s, const std::string& body, const std::string& method = "POST") {
  return Fetch(s.base() + "/api/certs/create", {.method = method, .body = body, .sendBody = true});
}

std::string Body(const std::string& dnsJson, const std::string& password = kPassword) {
  return R"({"commonname":"Server","organizationname":["Org"],"dns":)" + dnsJson +
         R"(,"password":")" + password + R"("})";
}

// The root could not be loaded: the text is the answer and follows the prefix
// on standard output.
void ExpectLoadFailure(const Server& s, const Response& r, const std::string& text) {
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_NE(s.Stdout().find("error loading certificate and key: " + text + "\n"), std::string::npos)
      << s.Stdout();
}

void MakeRoot(const Server& s) {
  Response r = Fetch(
      s.base() + "/api/certs/root",
      {.method = "POST",
       .body = std::string(R"({"CommonName":"Test Root","ValidityYears":10,"KeyPassword":")") +
               kPassword + R"("})"});
  ASSERT_EQ(r.status, 200) << r.body;
}

// Every path below dir, so that "nothing was created anywhere" can be checked.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string p = e.path().string();
    if (!p.ends_with(".log")) paths.insert(p);
  }
  return paths;
}

// One server with a root for the tests that only add certificates under their
// own names.
class CreateEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server();
    MakeRoot(*server_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server* server_;
};
Server* CreateEndpoint::server_ = nullptr;

TEST_F(CreateEndpoint, IssuesVerifiableCertificateAndKey) {
  const Server& s = *server_;
  Response r = Create(s, Body(R"(["a.example","www.a.example","other.example"])"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status": "success", "message": "Certificate created successfully"})");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  const std::string dir = s.store() + "/a.example";
  const std::string crt = dir + "/a.example.crt", key = dir + "/a.example.key";
  EXPECT_EQ(OpenSSL("verify -CAfile " + s.store() + "/root/root.crt " + crt), crt + ": OK\n");
  EXPECT_EQ(OpenSSL("x509 -in " + crt + " -noout -ext subjectAltName"),
            "X509v3 Subject Alternative Name: \n"
            "    DNS:a.example, DNS:www.a.example, DNS:other.example\n");
  EXPECT_EQ(OpenSSL("x509 -in " + crt + " -noout -subject -nameopt RFC2253"),
            "subject=CN=Server,O=Org\n");

  // One calendar year in local time.
  time_t notBefore = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -startdate"));
  time_t notAfter = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -enddate"));
  time_t expected = AddYearsLocal(notBefore, 1);
  EXPECT_GE(notAfter - expected, 0);
  EXPECT_LE(notAfter - expected, 1);

  // The key file holds the certificate's 2048-bit key as PKCS #1, mode 0600.
  EXPECT_TRUE(ReadFile(key).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(OpenSSL("rsa -in " + key + " -noout -modulus"),
            OpenSSL("x509 -in " + crt + " -noout -modulus"));
  EXPECT_NE(OpenSSL("rsa -in " + key + " -noout -text").find("Private-Key: (2048 bit"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same first name again: refused after the key work, files untouched.
  const std::string crtBefore = ReadFile(crt), keyBefore = ReadFile(key);
  Response again = Create(s, Body(R"(["a.example"])"));
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "certificate already exists\n");
  EXPECT_EQ(ReadFile(crt), crtBefore);
  EXPECT_EQ(ReadFile(key), keyBefore);

  // The root password never reaches an output channel.
  EXPECT_EQ(s.Stdout().find(kPassword), std::string::npos);
  EXPECT_EQ(s.Stderr().find(kPassword), std::string::npos);
}

TEST_F(CreateEndpoint, MethodsServedAndRefused) {
  const Server& s = *server_;
  Response get = Fetch(s.base() + "/api/certs/create");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
  Response put = Create(s, Body(R"(["put.example"])"), "PUT");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(Exists(s.store() + "/put.example/put.example.key"));
}

TEST_F(CreateEndpoint, WrongPasswordAnswersAndPrintsDecoderText) {
  const Server& s = *server_;
  Response r = Create(s, Body(R"(["wrong.example"])", "not-the-password"));
  // Answered as the login answers; the operator's line keeps the decoder's words.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "incorrect password\n");
  EXPECT_NE(s.Stdout().find("error loading certificate and key: failed to decrypt CA key: pkcs8: "
                            "incorrect password\n"),
            std::string::npos)
      << s.Stdout();
  EXPECT_FALSE(Exists(s.store() + "/wrong.example"));
  EXPECT_EQ(s.Stdout().find("not-the-password"), std::string::npos);
}

TEST_F(CreateEndpoint, RefusedNamesCreateNothingAnywhere) {
  const Server& s = *server_;
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"dns absent", R"({"commonname":"x","password":")" + std::string(kPassword) + R"("})",
       "at least one DNS name is required\n"},
      {"dns empty", Body("[]"), "at least one DNS name is required\n"},
      {"dns null", Body("null"), "at least one DNS name is required\n"},
      // Every entry must be a host name or an IP literal; the answer names
      // the first offender, wherever it stands in the list.
      {"parent directory", Body(R"(["../x"])"),
       "invalid DNS name \"../x\": not a host name or IP address\n"},
      {"two components", Body(R"(["a/b"])"),
       "invalid DNS name \"a/b\": not a host name or IP address\n"},
      {"dot", Body(R"(["."])"), "invalid DNS name \".\": not a host name or IP address\n"},
      {"dot dot", Body(R"([".."])"), "invalid DNS name \"..\": not a host name or IP address\n"},
      {"empty name", Body(R"(["","ok.example"])"),
       "invalid DNS name \"\": not a host name or IP address\n"},
      {"NUL in name", Body(R"(["a\u0000b"])"),
       "invalid DNS name \"a\\x00b\": not a host name or IP address\n"},
      {"later entry", Body(R"(["ok.example","a b"])"),
       "invalid DNS name \"a b\": not a host name or IP address\n"},
      {"line break", Body(R"(["x\ny"])"),
       "invalid DNS name \"x\\ny\": not a host name or IP address\n"},
      {"empty labels", Body(R"(["..."])"),
       "invalid DNS name \"...\": not a host name or IP address\n"},
      {"label of 64", Body("[\"" + std::string(64, 'a') + ".example\"]"),
       "invalid DNS name \"" + std::string(64, 'a') +
           ".example\": not a host name or IP address\n"},
      {"inner wildcard", Body(R"(["a.*.example"])"),
       "invalid DNS name \"a.*.example\": not a host name or IP address\n"},
      {"IPv6 with zone", Body(R"(["fe80::1%eth0"])"),
       "invalid DNS name \"fe80::1%eth0\": not a host name or IP address\n"},
      {"unknown key type",
       R"({"dns":["k.example"],"keytype":"dsa","password":")" + std::string(kPassword) + R"("})",
       "keytype must be \"rsa2048\", \"rsa4096\" or \"ecdsa-p256\"\n"},
      {"validity too long",
       R"({"dns":["v.example"],"validitydays":826,"password":")" + std::string(kPassword) + R"("})",
       "validitydays must be between 1 and 825\n"},
      {"validity negative",
       R"({"dns":["v.example"],"validitydays":-1,"password":")" + std::string(kPassword) + R"("})",
       "validitydays must be between 1 and 825\n"},
      // An explicit 0 is no lifetime (leaving the key out, or null, still
      // means one year).
      {"validity zero",
       R"({"dns":["v.example"],"validitydays":0,"password":")" + std::string(kPassword) + R"("})",
       "validitydays must be between 1 and 825\n"},
      {"leading hyphen", Body(R"(["-a.example"])"),
       "invalid DNS name \"-a.example\": not a host name or IP address\n"},
      {"trailing hyphen", Body(R"(["a-.example"])"),
       "invalid DNS name \"a-.example\": not a host name or IP address\n"},
      {"numeric last label", Body(R"(["10.0.0.256"])"),
       "invalid DNS name \"10.0.0.256\": not a host name or IP address\n"},
      {"not JSON", "dns=a.example", "invalid JSON format\n"},
      {"text for list", Body(R"("a.example")"), "invalid JSON format\n"},
  };
  // The whole working directory: store, its parent, everything.
  const std::set<std::string> before = Tree(s.dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t printed = s.Stdout().size();
    Response r = Create(s, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(Tree(s.dir()), before);
    // Refused before the root key was even read (its load prints the paths).
    EXPECT_EQ(s.Stdout().find("root.key", printed), std::string::npos) << s.Stdout();
  }
}

TEST_F(CreateEndpoint, ConcurrentCreationsOfOneNameYieldOneCertificate) {
  const Server& s = *server_;
  constexpr int kClients = 20;
  std::vector<Response> answers(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      answers[i] = Create(s, Body(R"(["race.example"])"));
    });
  }
  for (auto& t : threads) t.join();

  int successes = 0;
  for (const Response& r : answers) {
    if (r.status == 200) {
      ++successes;
      continue;
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body == "certificate already exists\n" || r.body == "error creating directory\n")
        << r.body;
  }
  EXPECT_EQ(successes, 1);
  // One consistent directory: both files, a matching pair, nothing else.
  const std::string dir = s.store() + "/race.example";
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    entries.insert(e.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"race.example.crt", "race.example.key"}));
  EXPECT_EQ(OpenSSL("rsa -in " + dir + "/race.example.key -noout -modulus"),
            OpenSSL("x509 -in " + dir + "/race.example.crt -noout -modulus"));
  EXPECT_EQ(OpenSSL("verify -CAfile " + s.store() + "/root/root.crt " + dir + "/race.example.crt"),
            dir + "/race.example.crt: OK\n");
}

TEST(CreateEndpointAlone, NoRootAnswersFileError) {
  Server s;
  Response r = Create(s, Body(R"(["a.example"])"));
  ExpectLoadFailure(s, r, "open ./certs/root/root.crt: no such file or directory");
  EXPECT_FALSE(Exists(s.store() + "/a.example"));
}

// Over HTTP/2 the body arrives in DATA frames on the stream's own thread: the
// whole round of root, issuance, download and deletion works there too.
TEST(CreateEndpointAlone, RoundTripOverHttp2) {
  Server s({.tls = true});
  auto h2 = [&](const std::string& method, const std::string& path, const std::string& body) {
    Response r = Fetch(s.base() + path,
                       {.method = method, .body = body, .sendBody = !body.empty(), .http2 = true});
    EXPECT_EQ(r.httpVersion, 20) << r.error;
    return r;
  };
  Response root = h2("POST", "/api/certs/root",
                     std::string(R"({"ValidityYears":1,"KeyPassword":")") + kPassword + R"("})");
  ASSERT_EQ(root.status, 200) << root.body;
  Response made = h2("POST", "/api/certs/create", Body(R"(["h2.example"])"));
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"status": "success", "message": "Certificate created successfully"})");
  Response zip = h2("GET", "/api/certs/download/?domain=h2.example", "");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.Header("Content-Disposition"), R"(attachment; filename="h2.example-cert-key.zip")");
  EXPECT_EQ(zip.Header("Content-Length"), std::to_string(zip.body.size()));
  Response gone = h2("DELETE", "/api/certs/delete", R"({"domain":"h2.example"})");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"status": "success"})");
  EXPECT_FALSE(Exists(s.store() + "/h2.example"));
}

// A write that fails after the certificate directory was made (here: a file
// size limit of 1 KiB, below any certificate's PEM size) must not leave that
// directory behind.
TEST(CreateEndpointAlone, WriteFailureLeavesNoDirectory) {
  // The root is made by an unlimited server and copied into the limited one.
  Server maker;
  MakeRoot(maker);

  // SIGXFSZ ignored, so the write fails with EFBIG instead of killing the
  // process. The harness runs the binary through this wrapper.
  const char* outer = std::getenv("VANTRO_TEST_WRAPPER");
  const std::string saved = outer != nullptr ? outer : "";
  std::string wrapper = "prlimit --fsize=1024 env --ignore-signal=XFSZ";
  if (!saved.empty()) wrapper += " " + saved;
  ::setenv("VANTRO_TEST_WRAPPER", wrapper.c_str(), 1);
  Server s;
  if (saved.empty()) {
    ::unsetenv("VANTRO_TEST_WRAPPER");
  } else {
    ::setenv("VANTRO_TEST_WRAPPER", saved.c_str(), 1);
  }
  ASSERT_EQ(Shell("cp -a '" + maker.store() + "/root' '" + s.store() + "/'"), 0);

  Response r = Create(s, Body(R"(["limited.example"])"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("write ")) << r.body;
  EXPECT_NE(r.body.find("file too large"), std::string::npos) << r.body;
  EXPECT_NE(s.Stdout().find("error saving certificate: write "), std::string::npos) << s.Stdout();
  EXPECT_FALSE(Exists(s.store() + "/limited.example"));
}

}  // namespace
}  // namespace vantro::test

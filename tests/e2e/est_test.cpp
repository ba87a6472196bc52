// EST (RFC 7030) end to end, with curl as the device and openssl as the judge:
// the CA certificates parse as PKCS #7, an enrollment credential buys exactly
// its uses and nothing outside its names, and a device renews with the
// certificate it holds until that is revoked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

std::string RootBody() {
  return std::string(R"({"CommonName":"EST Root","ValidityYears":5,"KeyPassword":")") +
         kRootPassword + "\"}";
}

// The administrator's requests (REQUIRE_LOGIN is on): Basic with the root password.
std::string AdminAuth() {
  std::string b64;
  Shell("printf '%s' 'admin:" + std::string(kRootPassword) + "' | openssl base64 -A", &b64);
  return "Authorization: Basic " + b64;
}
Response Admin(const Server& s, const std::string& method, const std::string& path,
               const std::string& body = "") {
  return Fetch(s.base() + path, {.method = method,
                                 .body = body,
                                 .sendBody = method == "POST",
                                 .headers = {AdminAuth(), "Content-Type: application/json"}});
}

struct Credential {
  std::string username, password;
};
Credential NewCredential(const Server& s, const std::string& names, int uses = 1,
                         const std::string& profile = "server") {
  Response r = Admin(s, "POST", "/api/est/credentials",
                     R"({"label":"lab printer","names":)" + names + R"(,"profile":")" + profile +
                         R"(","uses":)" + std::to_string(uses) + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  return {JsonField(r.body, "['username']"), JsonField(r.body, "['password']")};
}

// A TLS server with login required, a root and (unless told otherwise) an
// issuing intermediate, which signs for devices.
std::unique_ptr<Server> StartEst(bool intermediate = true) {
  auto s = std::make_unique<Server>(ServerConfig{.tls = true, .requireLogin = true});
  Response root = Post(*s, "/api/certs/root", RootBody());
  EXPECT_EQ(root.status, 200) << root.body;
  WriteFile(s->dir() + "/root.pem", Fetch(s->base() + "/ca.pem").body);
  if (intermediate) {
    Response made = Admin(*s, "POST", "/api/ca/intermediate",
                          R"({"password":")" + std::string(kRootPassword) + R"("})");
    EXPECT_EQ(made.status, 200) << made.body;
  }
  return s;
}

// curl as the EST client, trusting the server's own TLS certificate; writes
// the body to dir/out and returns "STATUS" (the HTTP status curl saw).
struct CurlResult {
  int status = 0;
  std::string headers, body;
};
CurlResult Curl(const Server& s, const std::string& path, const std::string& args) {
  const std::string dir = s.dir();
  std::string out;
  Shell("curl -s -o '" + dir + "/out' -D '" + dir + "/head' -w '%{http_code}' --cacert '" + dir +
            "/server.crt' " + args + " 'https://localhost:" + std::to_string(s.port()) + path + "'",
        &out);
  CurlResult r;
  r.status = std::atoi(out.c_str());
  // Header names in lower case, whichever protocol curl picked.
  r.headers = ReadFile(dir + "/head");
  for (size_t line = 0; line < r.headers.size();) {
    const size_t colon = r.headers.find(':', line), end = r.headers.find('\n', line);
    for (size_t i = line; i < std::min(colon, end); ++i)
      r.headers[i] = static_cast<char>(std::tolower(r.headers[i]));
    if (end == std::string::npos) break;
    line = end + 1;
  }
  r.body = ReadFile(dir + "/out");
  return r;
}

// A key and a base64 DER request for these openssl -subj / -addext values.
void MakeRequest(const std::string& dir, const std::string& name, const std::string& subj,
                 const std::string& addext) {
  OpenSSL("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + dir + "/" +
          name + ".key' -subj '" + subj + "' " + addext + " -outform DER -out '" + dir + "/" +
          name + ".der'");
  OpenSSL("base64 -in '" + dir + "/" + name + ".der' -out '" + dir + "/" + name + ".b64'");
}

std::string EnrollArgs(const std::string& dir, const std::string& csr) {
  return "-H 'Content-Type: application/pkcs10' --data-binary @'" + dir + "/" + csr + ".b64'";
}

// The certificate of a certs-only answer in dir/out, as PEM in dir/name.pem.
void SaveIssued(const std::string& dir, const std::string& name) {
  OpenSSL("base64 -d -in '" + dir + "/out' -out '" + dir + "/out.der'");
  OpenSSL("pkcs7 -inform DER -in '" + dir + "/out.der' -print_certs -out '" + dir + "/" + name +
          ".pem'");
}

TEST(Est, CaCertsIsTheRootAndIntermediateAsBase64Pkcs7) {
  auto s = StartEst();
  CurlResult r = Curl(*s, "/.well-known/est/cacerts", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers.find("content-type: application/pkcs7-mime\r\n"), std::string::npos)
      << r.headers;
  EXPECT_NE(r.headers.find("content-transfer-encoding: base64"), std::string::npos) << r.headers;
  SaveIssued(s->dir(), "cacerts");
  // The bag holds the root, byte for byte as /ca.pem serves it, and the
  // issuing intermediate, which a device needs to chain its certificate.
  const std::string bag = ReadFile(s->dir() + "/cacerts.pem");
  EXPECT_NE(bag.find(OpenSSL("x509 -in '" + s->dir() + "/root.pem'")), std::string::npos) << bag;
  size_t certs = 0;
  for (size_t at = 0; (at = bag.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at) {
    ++certs;
  }
  EXPECT_EQ(certs, 2u) << bag;
}

TEST(Est, CredentialsAreTheAdministratorsAndKeepNoPassword) {
  auto s = StartEst();
  // Without the administrator's credentials: refused; cacerts stays public.
  EXPECT_EQ(Fetch(s->base() + "/api/est/credentials").status, 401);
  EXPECT_EQ(Fetch(s->base() + "/.well-known/est/cacerts").status, 200);

  Credential c = NewCredential(*s, R"(["printer.lab.example","*.cams.example"])", 3);
  ASSERT_FALSE(c.username.empty());
  EXPECT_GE(c.password.size(), 43u);  // 256 bits

  Response list = Admin(*s, "GET", "/api/est/credentials");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(JsonField(list.body, "[0]['username']"), c.username);
  EXPECT_EQ(JsonField(list.body, "[0]['uses']"), "3");
  EXPECT_EQ(JsonField(list.body, "[0]['names'][1]"), "*.cams.example");
  EXPECT_EQ(list.body.find(c.password), std::string::npos);
  EXPECT_EQ(list.body.find("digest"), std::string::npos);
  // Nothing in the store holds the password; its record is the owner's only.
  std::string grep;
  EXPECT_NE(Shell("grep -r -F -- '" + c.password + "' '" + s->store() + "'", &grep), 0) << grep;
  struct stat st {};
  ASSERT_EQ(::stat((s->store() + "/root/est/" + c.username + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const char* name;
    std::string body;
  };
  const Case refused[] = {
      {"no names", R"({"label":"x","names":[]})"},
      {"names not a list", R"({"names":"a.example"})"},
      {"a name that is none", R"({"names":["bad name.example"]})"},
      {"unknown profile", R"({"names":["a.example"],"profile":"root"})"},
      {"no uses", R"({"names":["a.example"],"uses":0})"},
      {"label with a line break", R"({"names":["a.example"],"label":"a\nb"})"},
  };
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Admin(*s, "POST", "/api/est/credentials", tc.body).status, 400);
  }

  Response del =
      Admin(*s, "POST", "/api/est/credentials/delete", R"({"username":")" + c.username + "\"}");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Admin(*s, "GET", "/api/est/credentials").body, "[]");
  // Gone, and names that are no credential's cannot reach a file.
  for (const std::string& name : {c.username, std::string("../../root/root")}) {
    EXPECT_EQ(
        Admin(*s, "POST", "/api/est/credentials/delete", R"({"username":")" + name + "\"}").status,
        404);
  }
}

TEST(Est, EnrollmentWithoutGoodCredentialsIsRefusedAndThrottled) {
  auto s = StartEst();
  const std::string dir = s->dir();
  Credential c = NewCredential(*s, R"(["dev.example"])");
  MakeRequest(dir, "dev", "/CN=dev.example", "-addext subjectAltName=DNS:dev.example");
  // A client certificate of another CA, made by openssl.
  OpenSSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + dir +
          "/other.key' -out '" + dir + "/other.pem' -subj /CN=dev.example -days 1");
  const auto before = Snapshot(s->store());

  struct Case {
    const char* name;
    const char* path;
    std::string auth;
    const char* says;
  };
  const std::string other = "--cert '" + dir + "/other.pem' --key '" + dir + "/other.key'";
  const Case cases[] = {
      {"no credentials", "simpleenroll", "", "needs an enrollment credential"},
      {"a client certificate is no enrollment credential", "simpleenroll", other,
       "needs an enrollment credential"},
      {"another CA's client certificate", "simplereenroll", other, "not issued by this CA"},
      {"wrong password", "simpleenroll", "-u '" + c.username + ":wrong'",
       "incorrect enrollment credentials"},
      {"unknown user", "simpleenroll", "-u 'est-0000000000000000:" + c.password + "'",
       "incorrect enrollment credentials"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CurlResult r = Curl(*s, std::string("/.well-known/est/") + tc.path,
                        tc.auth + " " + EnrollArgs(dir, "dev"));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_NE(r.body.find(tc.says), std::string::npos) << r.body;
    EXPECT_NE(r.headers.find("www-authenticate: Basic"), std::string::npos) << r.headers;
  }
  EXPECT_EQ(JsonField(Admin(*s, "GET", "/api/est/credentials").body, "[0]['uses']"), "1");
  // Wrong passwords count like wrong login passwords: the client now waits,
  // even with the right credential.
  CurlResult more;
  for (int i = 0; i < 8 && more.status != 429; ++i) {
    more = Curl(*s, "/.well-known/est/simpleenroll",
                "-u '" + c.username + ":wrong' " + EnrollArgs(dir, "dev"));
  }
  EXPECT_EQ(more.status, 429) << more.body;
  EXPECT_NE(more.headers.find("retry-after:"), std::string::npos) << more.headers;
  EXPECT_EQ(Changes(before, Snapshot(s->store())), "");
}

// openssl verify of dir/name.pem under the root (and whatever cacerts serves
// besides it, as untrusted intermediates).
std::string Verify(const Server& s, const std::string& name) {
  const std::string dir = s.dir();
  CurlResult ca = Curl(s, "/.well-known/est/cacerts", "");
  EXPECT_EQ(ca.status, 200);
  SaveIssued(dir, "chain");
  std::string out;
  Shell("openssl verify -purpose sslserver -CAfile '" + dir + "/root.pem' -untrusted '" + dir +
            "/chain.pem' '" + dir + "/" + name + ".pem'",
        &out);
  return out;
}

std::string PublicKeyOf(const std::string& args) { return OpenSSL(args + " -pubout"); }

TEST(Est, EnrollmentIssuesWhatTheCredentialAllowsOnce) {
  auto s = StartEst();
  const std::string dir = s->dir();
  Credential c = NewCredential(*s, R"(["dev.example","*.cams.example"])");
  const std::string auth = "-u '" + c.username + ":" + c.password + "' ";
  MakeRequest(dir, "outside", "/CN=cam1.cams.example",
              "-addext subjectAltName=DNS:cam1.cams.example,DNS:evil.example");
  MakeRequest(dir, "deeper", "/CN=a.b.cams.example", "-addext subjectAltName=DNS:a.b.cams.example");
  MakeRequest(dir, "cam", "/CN=cam1.cams.example", "-addext subjectAltName=DNS:cam1.cams.example");
  WriteFile(dir + "/junk.b64", "this is not base64!");
  WriteFile(dir + "/huge.b64", std::string(70000, 'A'));
  const auto before = Snapshot(s->store());

  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* says;
  };
  const Case refused[] = {
      {"a name outside the credential", EnrollArgs(dir, "outside"), 403, "evil.example"},
      {"a wildcard stands for one label only", EnrollArgs(dir, "deeper"), 403, "a.b.cams.example"},
      {"not base64", EnrollArgs(dir, "junk"), 400, "not base64"},
      // Over HTTP/1.1: over HTTP/2 the server answers 413 and then resets the
      // stream with NO_ERROR while curl still sends, which the protocol allows
      // and curl 7.88 sometimes reports as error 92 instead of the answer.
      {"over the size limit", "--http1.1 " + EnrollArgs(dir, "huge"), 413, "64 KiB"},
      {"another type", "-H 'Content-Type: text/plain' --data-binary @'" + dir + "/cam.b64'", 415,
       "application/pkcs10"},
  };
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.name);
    CurlResult r = Curl(*s, "/.well-known/est/simpleenroll", auth + tc.args);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_NE(r.body.find(tc.says), std::string::npos) << r.body;
  }
  // Refusals take no use and change nothing.
  EXPECT_EQ(Changes(before, Snapshot(s->store())), "");

  CurlResult r = Curl(*s, "/.well-known/est/simpleenroll", auth + EnrollArgs(dir, "cam"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers.find("content-type: application/pkcs7-mime; smime-type=certs-only"),
            std::string::npos)
      << r.headers;
  SaveIssued(dir, "cam");
  EXPECT_NE(Verify(*s, "cam").find(": OK"), std::string::npos) << Verify(*s, "cam");
  const std::string text = OpenSSL("x509 -in '" + dir + "/cam.pem' -noout -text");
  EXPECT_NE(text.find("DNS:cam1.cams.example"), std::string::npos) << text;
  EXPECT_EQ(PublicKeyOf("x509 -in '" + dir + "/cam.pem' -pubkey -noout"),
            PublicKeyOf("pkey -in '" + dir + "/cam.key'"));

  // Its one use is gone.
  CurlResult again = Curl(*s, "/.well-known/est/simpleenroll", auth + EnrollArgs(dir, "cam"));
  EXPECT_EQ(again.status, 403) << again.body;
  EXPECT_NE(again.body.find("used up"), std::string::npos) << again.body;
  EXPECT_EQ(JsonField(Admin(*s, "GET", "/api/est/credentials").body, "[0]['uses']"), "0");
  Response audit = Admin(*s, "GET", "/api/audit");
  EXPECT_NE(audit.body.find(R"("action":"est.enroll","name":"cam1.cams.example")"),
            std::string::npos)
      << audit.body;
}

TEST(Est, TheLastUseGoesToOneDeviceOnly) {
  auto s = StartEst();
  const std::string dir = s->dir();
  Credential c = NewCredential(*s, R"(["dev.example"])");
  MakeRequest(dir, "dev", "/CN=dev.example", "-addext subjectAltName=DNS:dev.example");
  const std::string body = ReadFile(dir + "/dev.b64");
  std::string basic;
  Shell("printf '%s' '" + c.username + ":" + c.password + "' | openssl base64 -A", &basic);
  constexpr int kDevices = 6;
  std::vector<long> statuses(kDevices);
  std::vector<std::thread> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.emplace_back([&, i] {
      statuses[i] =
          Fetch(s->base() + "/.well-known/est/simpleenroll",
                {.method = "POST",
                 .body = body,
                 .headers = {"Authorization: Basic " + basic, "Content-Type: application/pkcs10"}})
              .status;
    });
  }
  for (auto& d : devices) d.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kDevices - 1);
}

TEST(Est, ReenrollmentWithTheCurrentCertificateUntilItIsRevoked) {
  auto s = StartEst();
  const std::string dir = s->dir();
  Credential c = NewCredential(*s, R"(["dev.example"])");
  MakeRequest(dir, "dev", "/CN=dev.example", "-addext subjectAltName=DNS:dev.example");
  ASSERT_EQ(Curl(*s, "/.well-known/est/simpleenroll",
                 "-u '" + c.username + ":" + c.password + "' " + EnrollArgs(dir, "dev"))
                .status,
            200);
  SaveIssued(dir, "dev");
  const std::string withDev = "--cert '" + dir + "/dev.pem' --key '" + dir + "/dev.key' ";

  // Renewing must name what the certificate names.
  MakeRequest(dir, "other", "/CN=other.example", "-addext subjectAltName=DNS:other.example");
  CurlResult other =
      Curl(*s, "/.well-known/est/simplereenroll", withDev + EnrollArgs(dir, "other"));
  EXPECT_EQ(other.status, 403) << other.body;

  MakeRequest(dir, "renew", "/CN=dev.example", "-addext subjectAltName=DNS:dev.example");
  CurlResult renewed =
      Curl(*s, "/.well-known/est/simplereenroll", withDev + EnrollArgs(dir, "renew"));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  SaveIssued(dir, "renew");
  EXPECT_NE(Verify(*s, "renew").find(": OK"), std::string::npos) << Verify(*s, "renew");
  EXPECT_NE(OpenSSL("x509 -in '" + dir + "/renew.pem' -noout -serial"),
            OpenSSL("x509 -in '" + dir + "/dev.pem' -noout -serial"));
  EXPECT_EQ(PublicKeyOf("x509 -in '" + dir + "/renew.pem' -pubkey -noout"),
            PublicKeyOf("pkey -in '" + dir + "/renew.key'"));

  // The renewed certificate is revoked: it renews nothing any more.
  Response revoked =
      Admin(*s, "POST", "/api/certs/revoke",
            R"({"domain":"dev.example","password":")" + std::string(kRootPassword) + R"("})");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  CurlResult refused = Curl(
      *s, "/.well-known/est/simplereenroll",
      "--cert '" + dir + "/renew.pem' --key '" + dir + "/renew.key' " + EnrollArgs(dir, "renew"));
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body.find("revoked"), std::string::npos) << refused.body;
}

TEST(Est, WithoutAnOnlineIssuerEnrollmentWaitsAndCostsNoUse) {
  // Devices send no root password: only an unlocked issuing intermediate
  // signs for them.
  auto s = StartEst(false);
  const std::string dir = s->dir();
  Credential c = NewCredential(*s, R"(["dev.example"])");
  MakeRequest(dir, "dev", "/CN=dev.example", "-addext subjectAltName=DNS:dev.example");
  const auto before = Snapshot(s->store());
  CurlResult r = Curl(*s, "/.well-known/est/simpleenroll",
                      "-u '" + c.username + ":" + c.password + "' " + EnrollArgs(dir, "dev"));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find("intermediate"), std::string::npos) << r.body;
  EXPECT_EQ(JsonField(Admin(*s, "GET", "/api/est/credentials").body, "[0]['uses']"), "1");
  EXPECT_EQ(Changes(before, Snapshot(s->store())), "");
}

}  // namespace
}  // namespace vantro::test

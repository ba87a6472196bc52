// Access control against the real binary: the root password as the one
// secret (sessions, Basic credentials, throttling, the setup code), the Host
// allow-list, the refusal of cross-site state changes and the answer headers.
// Every refusal must leave the store exactly as it was and carry no key.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr char kPassword[] = "root-secret";

const std::string kRootBody = R"({"CommonName":"Access Root","ValidityYears":1,"KeyPassword":")" +
                              std::string(kPassword) + R"("})";

std::string IssueBody(const std::string& password = kPassword) {
  return R"({"commonname":"srv","organizationname":["Org"],"organizationunit":["IT"],)"
         R"("dns":["srv.home.arpa"],"password":")" +
         password + R"("})";
}

std::string Json(const std::string& password) { return R"({"password":")" + password + R"("})"; }

// Every file below the store with its SHA-256, sorted: equal before and after
// means nothing was written, renamed or removed.
std::string Snapshot(const Server& s) {
  std::string out;
  Shell("cd '" + s.store() + "' && find . -print0 | sort -z | xargs -0 sha256sum 2>&1", &out);
  return out;
}

std::string CookieHeader(const std::string& token) { return "Cookie: vantro_session=" + token; }

std::string BasicHeader(const std::string& userAndPassword) {
  std::string out;
  Shell("printf %s '" + userAndPassword + "' | base64 -w0", &out);
  return "Authorization: Basic " + out;
}

Response Send(const Server& s, const std::string& method, const std::string& path,
              const std::string& body, std::vector<std::string> headers) {
  return Fetch(
      s.base() + path,
      {.method = method, .body = body, .sendBody = method != "GET", .headers = std::move(headers)});
}

// A root made by a loopback client; returns the session cookie it set.
std::string CreateRoot(const Server& s) {
  Response r = Post(s, "/api/certs/root", kRootBody);
  EXPECT_EQ(r.status, 200) << r.body;
  return CookieOf(r);
}

std::string Login(const Server& s, const std::string& password = kPassword) {
  return CookieOf(Post(s, "/api/login", Json(password)));
}

ServerConfig LoginConfig() {
  ServerConfig config;
  config.requireLogin = true;
  return config;
}

// Each attack of the opening report, with and without a session where a
// browser would carry one, in both modes. Refusals change nothing and show no
// key; the same requests from the page itself still work.
TEST(AccessControl, AttacksAreRefusedAndChangeNothing) {
  for (bool requireLogin : {true, false}) {
    SCOPED_TRACE(requireLogin ? "REQUIRE_LOGIN=true" : "REQUIRE_LOGIN=false");
    ServerConfig config;
    config.requireLogin = requireLogin;
    Server s(config);
    const std::string cookie = CreateRoot(s);
    EXPECT_EQ(cookie.empty(), !requireLogin);
    const std::string session = requireLogin ? CookieHeader(cookie) : "X-None: 1";
    ASSERT_EQ(Send(s, "POST", "/api/certs/create", IssueBody(), {session}).status, 200);
    WriteFile(s.store() + "/sentinel.txt", "must survive");
    const std::string before = Snapshot(s);

    struct Case {
      const char* name;
      std::string method, path, body;
      std::vector<std::string> headers;
      long status;
      bool loginOnly;  // refused only when login is required
    };
    const std::string del = R"({"domain":"root"})";
    const std::string delSrv = R"({"domain":"srv.home.arpa"})";
    const std::string attackerRoot =
        R"({"CommonName":"Evil","ValidityYears":1,"KeyPassword":"attacker"})";
    const Case cases[] = {
        {"rebinding: listing under a foreign name",
         "GET",
         "/api/certs",
         "",
         {"Host: evil.example"},
         421,
         false},
        {"rebinding with a session",
         "GET",
         "/api/certs/download/?domain=root",
         "",
         {"Host: evil.example:8080", session},
         421,
         false},
        {"rebinding: deletion",
         "POST",
         "/api/certs/delete",
         delSrv,
         {"Host: evil.example"},
         421,
         false},
        {"cross-site form post by Origin",
         "POST",
         "/api/certs/delete",
         delSrv,
         {"Origin: https://evil.example", "Content-Type: text/plain", session},
         403,
         false},
        {"cross-site by Sec-Fetch-Site",
         "POST",
         "/api/certs/delete",
         delSrv,
         {"Sec-Fetch-Site: cross-site", session},
         403,
         false},
        {"same-site is another site too",
         "POST",
         "/api/certs/create",
         IssueBody(),
         {"Sec-Fetch-Site: same-site", session},
         403,
         false},
        {"opaque origin",
         "POST",
         "/api/certs/delete",
         delSrv,
         {"Origin: null", session},
         403,
         false},
        {"same host, other port",
         "POST",
         "/api/certs/delete",
         delSrv,
         {"Origin: http://127.0.0.1:1", session},
         403,
         false},
        {"cross-site root replacement",
         "POST",
         "/api/certs/root",
         attackerRoot,
         {"Origin: https://evil.example", session},
         403,
         false},
        {"cross-site logout",
         "POST",
         "/api/logout",
         "",
         {"Sec-Fetch-Site: cross-site", session},
         403,
         false},
        {"root bundle without password",
         "GET",
         "/api/certs/download/?domain=root",
         "",
         {},
         401,
         true},
        {"listing without password", "GET", "/api/certs", "", {}, 401, true},
        {"deletion without password", "POST", "/api/certs/delete", delSrv, {}, 401, true},
        {"root replaced without password", "POST", "/api/certs/root", attackerRoot, {}, 401, true},
        {"issuance without session", "POST", "/api/certs/create", IssueBody(), {}, 401, true},
        {"forged session",
         "GET",
         "/api/certs",
         "",
         {CookieHeader(std::string(64, 'a'))},
         401,
         true},
        {"wrong Basic password",
         "GET",
         "/api/certs/download/?domain=srv.home.arpa",
         "",
         {BasicHeader("admin:wrong")},
         401,
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.loginOnly && !requireLogin) continue;  // the open API, as documented
      Response r = Send(s, c.method, c.path, c.body, c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos);
      EXPECT_EQ(r.body.find("BEGIN"), std::string::npos);
      if (c.status == 421) {
        EXPECT_NE(r.body.find("ALLOWED_HOSTS"), std::string::npos) << r.body;
      }
      EXPECT_EQ(Snapshot(s), before);
    }

    // The page's own requests: same origin, as a browser sends them.
    const std::string self = "Origin: " + s.base();
    EXPECT_EQ(Send(s, "GET", "/api/certs", "", {session, "Sec-Fetch-Site: same-origin"}).status,
              200);
    Response deleted = Send(s, "POST", "/api/certs/delete", delSrv,
                            {session, self, "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(Exists(s.store() + "/srv.home.arpa"));
    EXPECT_TRUE(Exists(s.store() + "/sentinel.txt"));
    EXPECT_TRUE(Exists(s.store() + "/root/root.key"));
  }
}

TEST(AccessControl, LoginLogoutAndBasicCredentials) {
  // The root is made again below without a restart, when the printed setup
  // code is spent: this machine may then create it without one.
  ServerConfig config = LoginConfig();
  config.env = {{"SETUP_FROM_LOOPBACK", "true"}};
  Server s(config);
  // Before a root exists there is nothing to log in to.
  EXPECT_EQ(Post(s, "/api/login", Json(kPassword)).status, 404);
  CreateRoot(s);

  Response wrong = Post(s, "/api/login", Json("wrong"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "incorrect password\n");
  EXPECT_FALSE(wrong.HasHeader("set-cookie"));
  EXPECT_EQ(Post(s, "/api/login", "{").status, 400);

  Response right = Post(s, "/api/login", Json(kPassword));
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, R"({"status":"ok"})");
  const std::string cookie = CookieOf(right);
  ASSERT_FALSE(cookie.empty()) << right.Header("set-cookie");
  EXPECT_EQ(right.Header("set-cookie"),
            "vantro_session=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(Login(s), cookie);  // every login its own random token

  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {CookieHeader(cookie)}).status, 200);
  // Cookie headers as browsers join them, among other cookies.
  EXPECT_EQ(
      Send(s, "GET", "/api/certs", "", {"Cookie: a=b; vantro_session=" + cookie + "; c=d"}).status,
      200);
  Response out = Send(s, "POST", "/api/logout", "", {CookieHeader(cookie)});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Header("set-cookie"),
            "vantro_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {CookieHeader(cookie)}).status, 401);

  // Basic credentials: any user name, the root password (curl -u :PASSWORD).
  std::string listing;
  EXPECT_EQ(
      Shell("curl -sf -u ':" + std::string(kPassword) + "' " + s.base() + "/api/certs", &listing),
      0);
  EXPECT_EQ(listing, "null");  // the root is not listed
  EXPECT_EQ(
      Send(s, "GET", "/api/certs", "", {BasicHeader("anyone:" + std::string(kPassword))}).status,
      200);
  for (const char* bad : {"Basic", "Basic !!!!", "Bearer abc", "Basic cm9vdC1zZWNyZXQ="}) {
    SCOPED_TRACE(bad);  // the last is the password without a user part
    EXPECT_EQ(Send(s, "GET", "/api/certs", "", {std::string("Authorization: ") + bad}).status, 401);
  }
  // Root creation while one exists needs the password too; with it the
  // existing answer stands.
  Response again = Send(s, "POST", "/api/certs/root", kRootBody, {CookieHeader(Login(s))});
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(s.Stdout().find(kPassword), std::string::npos);
  EXPECT_EQ(s.Stderr().find(kPassword), std::string::npos);

  // Starting over on the host: the new root's creator is the only one logged
  // in; a session of the old root ends.
  const std::string old = Login(s);
  ASSERT_EQ(Shell("rm -rf '" + s.store() + "/root'"), 0);
  const std::string fresh = CreateRoot(s);
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {CookieHeader(old)}).status, 401);
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {CookieHeader(fresh)}).status, 200);
}

TEST(AccessControl, SessionsExpireAndDoNotSurviveARestart) {
  const std::string store = MakeTempDir();
  ServerConfig config = LoginConfig();
  config.createStore = false;
  config.storeSetting = store;
  config.env = {{"VANTRO_TEST_SESSION_IDLE_SECONDS", "1"},
                {"VANTRO_TEST_SESSION_MAX_SECONDS", "3"}};
  std::string kept;
  {
    Server s(config);
    CreateRoot(s);
    auto listing = [&](const std::string& token) {
      return Send(s, "GET", "/api/certs", "", {CookieHeader(token)}).status;
    };
    // Idle: unused for longer than the idle time.
    const std::string idle = Login(s);
    EXPECT_EQ(listing(idle), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(listing(idle), 401);
    // Absolute: used every half second, still ends after the maximum age.
    const std::string busy = Login(s);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
      ASSERT_EQ(listing(busy), 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(listing(busy), 401);
    kept = Login(s);
    EXPECT_EQ(listing(kept), 200);
  }
  Server restarted(config);
  EXPECT_EQ(Send(restarted, "GET", "/api/certs", "", {CookieHeader(kept)}).status, 401);
  EXPECT_FALSE(Login(restarted).empty());
  Shell("rm -rf '" + store + "'");
}

TEST(AccessControl, SecureCookieUnderTls) {
  ServerConfig config = LoginConfig();
  config.tls = true;
  Server s(config);
  Response created = Post(s, "/api/certs/root", kRootBody);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string token = CookieOf(created);
  // "__Host-": a browser keeps it only as Secure, Path=/ and without Domain.
  EXPECT_EQ(created.Header("set-cookie"),
            "__Host-vantro_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Secure");
  // The same session over HTTP/2, where the host comes as :authority.
  Response listing = Fetch(s.base() + "/api/certs",
                           {.headers = {"Cookie: __Host-vantro_session=" + token}, .http2 = true});
  EXPECT_EQ(listing.httpVersion, 20);
  EXPECT_EQ(listing.status, 200);
  // Under TLS only the prefixed name is read.
  EXPECT_EQ(Fetch(s.base() + "/api/certs", {.headers = {CookieHeader(token)}}).status, 401);
  Response out = Fetch(
      s.base() + "/api/logout",
      {.method = "POST", .sendBody = true, .headers = {"Cookie: __Host-vantro_session=" + token}});
  EXPECT_EQ(out.Header("set-cookie"),
            "__Host-vantro_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict; Secure");
}

// Login, Basic credentials and issuance share one count per address; after
// five failures even the right password waits; a success starts afresh.
TEST(AccessControl, PasswordAttemptsAreThrottled) {
  Server s(LoginConfig());
  const std::string cookie = CreateRoot(s);
  const std::string wrong = "wrong-guess-42";
  std::string other = IssueBody();
  other.replace(other.find("srv.home.arpa"), 13, "old.home.arpa");
  ASSERT_EQ(Send(s, "POST", "/api/certs/create", other, {CookieHeader(cookie)}).status, 200);
  // Revocation and renewal type the root password too; a wrong one answers
  // as the login does (403, not the session's 401).
  EXPECT_EQ(
      Send(s, "POST", "/api/certs/revoke",
           R"({"domain":"old.home.arpa","password":")" + wrong + R"("})", {CookieHeader(cookie)})
          .status,
      403);
  EXPECT_EQ(
      Send(s, "POST", "/api/certs/renew",
           R"({"domain":"old.home.arpa","password":")" + wrong + R"("})", {CookieHeader(cookie)})
          .status,
      403);
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {BasicHeader(":" + wrong)}).status, 401);
  EXPECT_EQ(Send(s, "POST", "/api/certs/create", IssueBody(wrong), {CookieHeader(cookie)}).status,
            403);
  EXPECT_EQ(Post(s, "/api/login", Json(wrong)).status, 401);

  for (const auto& [name, r] : std::vector<std::pair<std::string, Response>>{
           {"login, right password", Post(s, "/api/login", Json(kPassword))},
           {"Basic", Send(s, "GET", "/api/certs", "", {BasicHeader(":" + std::string(kPassword))})},
           {"issuance", Send(s, "POST", "/api/certs/create", IssueBody(), {CookieHeader(cookie)})},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.Header("retry-after"), "1");
    EXPECT_FALSE(r.HasHeader("set-cookie"));
  }
  EXPECT_FALSE(Exists(s.store() + "/srv.home.arpa"));
  // A session needs no password: it is not throttled.
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {CookieHeader(cookie)}).status, 200);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Post(s, "/api/login", Json(wrong)).status, 401);  // the sixth failure: 2 s now
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Post(s, "/api/login", Json(wrong)).status, 401);  // the seventh: 4 s now
  Response waiting = Post(s, "/api/login", Json(kPassword));
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.Header("retry-after"), "4");
  // While waiting, one attempt every 2 s is still judged: the right password
  // gets in before the 4 s are over.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Post(s, "/api/login", Json(kPassword)).status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Post(s, "/api/login", Json(wrong)).status, 401);

  const std::string log = s.Stderr();
  EXPECT_NE(log.find("auth: login with an incorrect password from 127.0.0.1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("auth: Basic credentials with an incorrect password from 127.0.0.1"),
            std::string::npos);
  for (const char* what : {"certificate creation", "revocation", "renewal"}) {
    EXPECT_NE(
        log.find(std::string("auth: ") + what + " with an incorrect root password from 127.0.0.1"),
        std::string::npos)
        << what;
  }
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(s.Stdout().find(wrong), std::string::npos);
}

TEST(AccessControl, OpenApiIsNotThrottled) {
  Server s;  // REQUIRE_LOGIN=false
  CreateRoot(s);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Post(s, "/api/login", Json("wrong")).status, 401);
  EXPECT_EQ(Post(s, "/api/login", Json(kPassword)).status, 200);
  EXPECT_EQ(s.Stdout().find("setup code"), std::string::npos);
}

// Without a root, clients on this machine may create it; others need the code
// printed at start. Remote clients are simulated by a test setting, since
// every address the tests may use is a loopback address.
TEST(AccessControl, SetupCodeForRemoteClients) {
  ServerConfig config = LoginConfig();
  config.env = {{"VANTRO_TEST_REMOTE_CLIENTS", "true"}};
  Server s(config);
  static const std::regex kCode(
      "setup code \\(needed to create the root CA\\): "
      "([0-9a-f]{4}(-[0-9a-f]{4}){4})\n");
  std::smatch m;
  const std::string out = s.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, kCode)) << out;
  const std::string code = m[1];

  for (const std::string& header : {std::string("X-None: 1"), std::string("X-Setup-Code: 0000"),
                                    "X-Setup-Code: " + code + "x"}) {
    SCOPED_TRACE(header);
    Response r = Send(s, "POST", "/api/certs/root", kRootBody, {header});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_NE(r.body.find("setup code"), std::string::npos) << r.body;
    EXPECT_FALSE(Exists(s.store() + "/root"));
  }
  // Nor may a remote client read the store before a root exists.
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {}).status, 401);
  EXPECT_EQ(Send(s, "GET", "/api/certs/root", "", {}).status, 500);  // public: "no root"

  Response created = Send(s, "POST", "/api/certs/root", kRootBody, {"X-Setup-Code: " + code});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cookie = CookieOf(created);
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {CookieHeader(cookie)}).status, 200);
  // The code is spent: with a root, the password rules.
  EXPECT_EQ(Send(s, "POST", "/api/certs/root", kRootBody, {"X-Setup-Code: " + code}).status, 401);

  // No setup code when a root exists at start, nor with the open API.
  ServerConfig open;
  open.env = config.env;
  Server openServer(open);
  EXPECT_EQ(openServer.Stdout().find("setup code"), std::string::npos);
  EXPECT_EQ(Post(openServer, "/api/certs/root", kRootBody).status, 200);
}

TEST(AccessControl, HostAllowList) {
  const std::string dir = MakeTempDir();
  ASSERT_EQ(Shell("cd '" + dir +
                  "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout tls.key -out tls.crt "
                  "-days 2 -subj /CN=cn-only.example "
                  "-addext subjectAltName=DNS:ca.home.arpa,DNS:*.lan.example,IP:10.0.0.1 "
                  ">/dev/null 2>&1"),
            0);
  ServerConfig config;  // the allow-list holds in both modes
  config.tls = true;
  config.env = {{"CERT_FILE", dir + "/tls.crt"}, {"KEY_FILE", dir + "/tls.key"}};
  config.extraConf = "ALLOWED_HOSTS=\"vantro.internal, Other.Example.\"\n";
  Server s(config);
  const std::string port = std::to_string(s.port());
  struct Case {
    std::string host;
    long status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 500},  // 500: "no root yet", past the guard
      {"[::1]:" + port, 500},
      {"10.1.2.3", 500},
      {"localhost:" + port, 500},
      {"LocalHost.", 500},
      {"ca.home.arpa", 500},  // the certificate's names
      {"CA.HOME.ARPA:" + port, 500},
      {"nas.lan.example", 500},  // its wildcard covers one label
      {"vantro.internal", 500},  // ALLOWED_HOSTS
      {"other.example", 500},
      {"evil.example", 421},
      {"cn-only.example", 421},  // the subject's CN is not a name of the certificate
      {"a.b.lan.example", 421},
      {"lan.example", 421},
      {"home.arpa", 421},
      {"ca.home.arpa.evil.example", 421},
      {"127.0.0.1.nip.io", 421},
      {"[::1", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Response r = Fetch(s.base() + "/api/certs/root", {.headers = {"Host: " + c.host}});
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The page itself is served under any name; only the API is refused.
  EXPECT_EQ(Fetch(s.base() + "/", {.headers = {"Host: evil.example"}}).status, 200);
  // Over HTTP/2 the name comes as :authority.
  std::string out;
  Shell("curl -sk --http2 --resolve evil.example:" + port +
            ":127.0.0.1 -o /dev/null -w '%{http_version} %{http_code}' https://evil.example:" +
            port + "/api/certs",
        &out);
  EXPECT_EQ(out, "2 421");
  Shell("rm -rf '" + dir + "'");
}

// The scraper's token opens the metrics and nothing else.
TEST(AccessControl, MetricsTokenOpensOnlyTheMetrics) {
  const std::string token(64, '7');
  ServerConfig config = LoginConfig();
  config.extraConf = "METRICS_TOKEN=" + token + "\n";
  Server s(config);
  const std::string cookie = CreateRoot(s);
  struct Case {
    const char* name;
    std::string path, header;
    long status;
  };
  const Case cases[] = {
      {"no credentials", "/metrics", "X-None: 1", 401},
      {"wrong token", "/metrics", "Authorization: Bearer " + std::string(64, '8'), 401},
      {"the token", "/metrics", "Authorization: Bearer " + token, 200},
      {"a session", "/metrics", CookieHeader(cookie), 200},
      {"Basic credentials", "/metrics", BasicHeader(":" + std::string(kPassword)), 200},
      {"the token on the listing", "/api/certs", "Authorization: Bearer " + token, 401},
      {"the token on the root bundle", "/api/certs/download/?domain=root",
       "Authorization: Bearer " + token, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Send(s, "GET", c.path, "", {c.header});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(AccessControl, SafetyHeadersOnEveryAnswer) {
  ServerConfig config = LoginConfig();
  config.env = {{"SETUP_FROM_LOOPBACK", "true"}};  // the API reachable before a root
  Server s(config);
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"page", "GET", "/", {}, 200},
      {"script", "GET", "/js/certs.js", {}, 200},
      {"page fallback", "GET", "/no/such/page", {}, 200},
      {"redirect", "GET", "/api/certs/download?domain=x", {}, 301},
      {"API answer", "GET", "/api/certs/root", {}, 500},
      {"API method refused", "PUT", "/api/certs/root", {}, 405},
      {"listing", "GET", "/api/certs", {}, 200},  // no root yet: loopback may look
      {"misdirected", "GET", "/api/certs", {"Host: evil.example"}, 421},
      {"cross-site", "POST", "/api/login", {"Origin: https://evil.example"}, 403},
      {"preflight",
       "OPTIONS",
       "/api/certs/delete",
       {"Origin: https://evil.example", "Access-Control-Request-Method: POST"},
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Send(s, c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.Header("content-security-policy"),
              "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
              "form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.Header("cache-control"), c.path.starts_with("/api/") ? "no-store" : "");
    for (const auto& [name, value] : r.headers) {
      EXPECT_FALSE(name.starts_with("access-control-")) << name << ": " << value;
    }
  }
}

}  // namespace
}  // namespace vantro::test

// Hostile clients against the parts that guard the root password: the audit
// log as a disk filler, root creation by whoever comes first, empty
// passwords, a guesser sharing the administrator's address, cross-site
// requests with unusual methods, the metrics under a foreign host name, and
// the server's TLS key linked into the store. Each attack fails, the
// legitimate client is served, and nothing in the store changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident sizes say nothing under a sanitizer or an emulator (harness).
const bool kMemoryFigures = MemoryFiguresApply();

constexpr char kPassword[] = "hostile-auth-pw";
const std::string kRootBody = R"({"CommonName":"Hostile Root","ValidityYears":1,"KeyPassword":")" +
                              std::string(kPassword) + R"("})";

std::string Json(const std::string& password) { return R"({"password":")" + password + R"("})"; }

std::string Basic(const std::string& userAndPassword) {
  std::string out;
  Shell("printf %s '" + userAndPassword + "' | base64 -w0", &out);
  return "Authorization: Basic " + out;
}

Response Login(const Server& s, const std::string& body, const std::string& source = "") {
  return Fetch(s.base() + "/api/login",
               {.method = "POST", .body = body, .sendBody = true, .source = source});
}

Response AuditPage(const Server& s, const std::string& cookie, const std::string& query = "") {
  return Fetch(s.base() + "/api/audit" + query, {.headers = {"Cookie: vantro_session=" + cookie}});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The sum of "count" over the summary lines of refusals in a text.
long SummedRefusals(const std::string& text, int* lines = nullptr) {
  static const std::regex kSummary(R"re("status":429,"count":(\d+))re");
  long sum = 0;
  int n = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kSummary);
       it != std::sregex_iterator(); ++it) {
    sum += std::stol((*it)[1]);
    ++n;
  }
  if (lines != nullptr) *lines = n;
  return sum;
}

// A client hammering /api/login with wrong passwords gets 429 after five
// failures; those refusals become one summary line per address and minute
// (shortened here to a second), not a line each. The administrator, from
// another address, logs in meanwhile.
TEST(HostileAuth, ThrottledLoginsAreCountedNotLoggedOneByOne) {
  Server s({.requireLogin = true, .env = {{"VANTRO_TEST_AUDIT_SUMMARY_SECONDS", "1"}}});
  Response root = Post(s, "/api/certs/root", kRootBody);
  ASSERT_EQ(root.status, 200) << root.body;
  ASSERT_EQ(Login(s, Json(kPassword)).status, 200);  // signs the first CRL, once
  const auto before = Snapshot(s.store());
  const long rssBefore = ProcStatus(s, "VmRSS");

  constexpr int kAttempts = 400;
  int judged = 0, refused = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kAttempts; ++i) {
    Response r = Login(s, Json("guess-" + std::to_string(i)), "127.0.0.2");
    if (r.status == 401) ++judged;
    if (r.status == 429) ++refused;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(judged + refused, kAttempts);
  EXPECT_GE(refused, kAttempts / 2) << "the guesser was throttled";
  Response admin = Login(s, Json(kPassword));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string cookie = CookieOf(admin);

  // Summaries are written once their second is over, at the latest when the
  // log is read.
  const auto deadline = Clock::now() + 30s;
  std::string page;
  while (Clock::now() < deadline) {
    page = AuditPage(s, cookie).body;
    if (SummedRefusals(page) == refused) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(SummedRefusals(page), refused) << page;
  const std::string log = ReadFile(s.store() + "/root/audit.log");
  int summaries = 0;
  EXPECT_EQ(SummedRefusals(log, &summaries), refused) << log;
  const std::vector<std::string> lines = Lines(log);
  // root.create, each judged guess, the administrator's logins, the summaries:
  // at most one per second of the flood (and the one it ended in).
  EXPECT_EQ(lines.size(), static_cast<size_t>(1 + 1 + judged + 1 + summaries));
  EXPECT_LE(summaries, static_cast<int>(seconds) + 2);
  std::cout << "[ figures  ] " << kAttempts << " guesses in " << seconds << " s: " << judged
            << " judged, " << refused << " refused, " << summaries << " summary lines\n";
  for (const std::string& line : lines) {
    if (line.find(R"("status":429)") == std::string::npos) continue;
    EXPECT_NE(line.find(R"("client":"127.0.0.2","action":"login","name":"","serial":"",)"
                        R"("result":"failure","status":429,"count":)"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(Changes(before, Snapshot(s.store())), "");
  const long rssAfter = ProcStatus(s, "VmRSS");
  if (kMemoryFigures && rssBefore > 0) {
    EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "KiB";
  }
}

// The log rotates by size (shortened here to 16 KiB) and keeps four older
// files; GET /api/audit pages back through all of them, newest first, each
// entry exactly once, and a cursor of a file rotated away finds nothing.
TEST(HostileAuth, AuditLogRotatesAndPagesBack) {
  Server s({.env = {{"VANTRO_TEST_AUDIT_MAX_BYTES", "16384"}}});
  ASSERT_EQ(Post(s, "/api/certs/root", kRootBody).status, 200);
  constexpr int kRequests = 600;
  for (int i = 0; i < kRequests; ++i) {
    const Response r =
        Post(s, "/api/certs/delete", R"({"domain":"n)" + std::to_string(i) + R"(.example"})");
    ASSERT_GE(r.status, 400) << r.body;
  }
  const std::string dir = s.store() + "/root/";
  std::vector<std::string> kept;  // every kept line, newest first
  for (const std::string name :
       {"audit.log", "audit.log.1", "audit.log.2", "audit.log.3", "audit.log.4"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Exists(dir + name));
    struct stat st {};
    ASSERT_EQ(::stat((dir + name).c_str(), &st), 0);
    EXPECT_LE(st.st_size, 16384);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto lines = Lines(ReadFile(dir + name));
    kept.insert(kept.end(), lines.rbegin(), lines.rend());
  }
  EXPECT_FALSE(Exists(dir + "audit.log.5"));
  ASSERT_LT(kept.size(), static_cast<size_t>(kRequests)) << "the oldest were dropped";
  ASSERT_GT(kept.size(), 100u) << "more than one page";

  // Follow the Link headers to the end.
  std::vector<std::string> names;
  std::string query;
  int pages = 0;
  static const std::regex kNext(R"re(^</api/audit(\?before=[0-9]+-[0-9]+)>; rel="next"$)re");
  static const std::regex kName(R"re("name":"(n[0-9]+\.example)")re");
  for (;;) {
    Response r = Fetch(s.base() + "/api/audit" + query);
    ASSERT_EQ(r.status, 200) << r.body;
    ++pages;
    ASSERT_LE(pages, 20);
    int onPage = 0;
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), kName);
         it != std::sregex_iterator(); ++it, ++onPage) {
      names.push_back((*it)[1]);
    }
    EXPECT_LE(onPage, 100);
    std::smatch m;
    const std::string link = r.Header("link");
    if (link.empty()) break;
    ASSERT_TRUE(std::regex_match(link, m, kNext)) << link;
    query = m[1];
  }
  EXPECT_EQ(pages, static_cast<int>((kept.size() + 99) / 100));
  ASSERT_EQ(names.size(), kept.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Newest first, one after the other, none twice or left out.
    EXPECT_EQ(names[i], "n" + std::to_string(kRequests - 1 - static_cast<int>(i)) + ".example");
    EXPECT_NE(kept[i].find(names[i]), std::string::npos) << kept[i];
  }

  EXPECT_EQ(Fetch(s.base() + "/api/audit?before=nonsense").status, 400);
  Response gone = Fetch(s.base() + "/api/audit?before=1-0");  // no such file
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "[]");
  EXPECT_FALSE(gone.HasHeader("link"));
}

// Before a root exists, even this machine needs the printed setup code,
// unless SETUP_FROM_LOOPBACK=true; another machine always needs it.
TEST(HostileAuth, SetupCodeIsNeededFromLoopbackToo) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool withCode;
    long status;
  };
  const Case cases[] = {
      {"loopback without the code", {}, false, 401},
      {"loopback with the code", {}, true, 200},
      {"loopback allowed by the setting", {{"SETUP_FROM_LOOPBACK", "true"}}, false, 200},
      {"another machine despite the setting",
       {{"SETUP_FROM_LOOPBACK", "true"}, {"VANTRO_TEST_REMOTE_CLIENTS", "true"}},
       false,
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s({.requireLogin = true, .env = c.env});
    const std::string code = s.SetupCode();
    ASSERT_FALSE(code.empty()) << s.Stdout();
    // Reading the store before a root exists is as closed as creating one.
    EXPECT_EQ(Fetch(s.base() + "/api/certs").status, c.status == 200 && !c.withCode ? 200 : 401);
    std::vector<std::string> headers;
    if (c.withCode) headers.push_back("X-Setup-Code: " + code);
    Response r = Fetch(s.base() + "/api/certs/root",
                       {.method = "POST", .body = kRootBody, .headers = headers});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Exists(s.store() + "/root"), c.status == 200);
    if (c.status == 401) {
      EXPECT_EQ(r.body,
                "no root CA yet: give the setup code the server printed at start (the page's "
                "\"Setup code\" field, or the X-Setup-Code header)\n");
    }
  }
}

// Where login is required, an empty root password is refused at creation,
// and an empty password never logs in, even against a root stored without
// one (made with the open API); the open API keeps its documented ways.
TEST(HostileAuth, EmptyPasswordsNeverLogIn) {
  const std::string store = MakeTempDir();
  const std::string emptyRoot = R"({"CommonName":"Empty","ValidityYears":1,"KeyPassword":""})";
  {
    Server s({.createStore = false, .storeSetting = store, .requireLogin = true});
    Response r = Post(s, "/api/certs/root", emptyRoot);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "KeyPassword must not be empty: it is the password that logs in "
              "(REQUIRE_LOGIN)\n");
    EXPECT_FALSE(Exists(store + "/root"));
  }
  {
    Server open({.createStore = false, .storeSetting = store});
    ASSERT_EQ(Post(open, "/api/certs/root", emptyRoot).status, 200);
    EXPECT_EQ(Login(open, Json("")).status, 200) << "the open API as documented";
  }
  Server s({.createStore = false, .storeSetting = store, .requireLogin = true});
  const auto before = Snapshot(store);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    std::string path;
  };
  const Case cases[] = {
      {"login with \"\"", Json(""), {}, "/api/login"},
      {"login with null", R"({"password":null})", {}, "/api/login"},
      {"login without the member", "{}", {}, "/api/login"},
      {"Basic -u :", "", {Basic(":")}, "/api/certs"},
      {"Basic with a user name only", "", {Basic("admin:")}, "/api/certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each from an address of its own, so that none is throttled.
    Response r = Fetch(s.base() + c.path, {.method = c.body.empty() ? "GET" : "POST",
                                           .body = c.body,
                                           .headers = c.headers,
                                           .source = "127.0.0.3"});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body, "incorrect password\n");
    EXPECT_FALSE(r.HasHeader("set-cookie"));
  }
  std::string out;
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -u : " + s.base() + "/api/certs", &out),
            0);
  EXPECT_EQ(out, "401");
  EXPECT_EQ(Changes(before, Snapshot(store)), "");
  Shell("rm -rf '" + store + "'");
}

// A guesser and the administrator behind one address (NAT): the guesser
// keeps the address waiting, yet one attempt every 2 s is judged, so the
// right password gets in; the guesser's judged attempts stay at that rate.
TEST(HostileAuth, RightPasswordGetsThroughAThrottledAddress) {
  Server s({.requireLogin = true});
  ASSERT_EQ(Post(s, "/api/certs/root", kRootBody).status, 200);
  ASSERT_EQ(Login(s, Json(kPassword)).status, 200);  // signs the first CRL, once
  const auto before = Snapshot(s.store());
  std::atomic<bool> stop{false};
  std::atomic<int> judged{0}, refused{0};
  const auto start = Clock::now();
  std::thread guesser([&] {
    for (int i = 0; !stop; ++i) {
      Response r = Login(s, Json("guess-" + std::to_string(i)), "127.0.0.2");
      (r.status == 429 ? refused : judged)++;
      std::this_thread::sleep_for(200ms);  // 5 Hz, as the report's attacker
    }
  });
  int tries = 0;
  long status = 0;
  // First let the guesser make the address wait.
  while (refused == 0 && Clock::now() - start < 60s) std::this_thread::sleep_for(50ms);
  while (Clock::now() - start < 120s) {
    ++tries;
    status = Login(s, Json(kPassword), "127.0.0.2").status;
    if (status == 200) break;
    EXPECT_EQ(status, 429);
    std::this_thread::sleep_for(300ms);
  }
  stop = true;
  guesser.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(status, 200) << "after " << tries << " tries";
  EXPECT_GT(refused.load(), 0);
  // Five free failures, one at the end of each wait, one per 2 s turn.
  EXPECT_LE(judged.load(), 5 + static_cast<int>(seconds / 1.0) + 1);
  std::cout << "[ figures  ] right password in after " << tries << " tries, " << seconds
            << " s; guesser: " << judged << " judged, " << refused << " refused\n";
  EXPECT_EQ(Changes(before, Snapshot(s.store())), "");
}

// Creation and deletion take every method but GET, so the cross-site check
// covers HEAD and OPTIONS as well; the page's own requests still go through.
TEST(HostileAuth, CrossSiteChecksEveryMethodButGet) {
  Server s;  // the open API: no session stands in the way
  ASSERT_EQ(Post(s, "/api/certs/root", kRootBody).status, 200);
  ASSERT_EQ(Post(s, "/api/certs/create",
                 R"({"commonname":"srv","dns":["srv.home.arpa"],"password":")" +
                     std::string(kPassword) + R"("})")
                .status,
            200);
  const auto before = Snapshot(s.store());
  const std::string del = R"({"domain":"srv.home.arpa"})";
  const std::string create = R"({"commonname":"x","dns":["evil.home.arpa"],"password":")" +
                             std::string(kPassword) + R"("})";
  struct Case {
    const char* name;
    std::string method, path, body, header;
  };
  const Case cases[] = {
      {"OPTIONS deletion, foreign Origin", "OPTIONS", "/api/certs/delete", del,
       "Origin: https://evil.example"},
      {"OPTIONS creation, cross-site", "OPTIONS", "/api/certs/create", create,
       "Sec-Fetch-Site: cross-site"},
      {"PUT deletion, foreign Origin", "PUT", "/api/certs/delete", del,
       "Origin: https://evil.example"},
      {"HEAD deletion, cross-site", "HEAD", "/api/certs/delete", "", "Sec-Fetch-Site: cross-site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r =
        Fetch(s.base() + c.path, {.method = c.method, .body = c.body, .headers = {c.header}});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Changes(before, Snapshot(s.store())), "");
  }
  // The page's own deletion, same origin.
  Response own = Fetch(s.base() + "/api/certs/delete",
                       {.method = "OPTIONS",
                        .body = del,
                        .headers = {"Origin: " + s.base(), "Sec-Fetch-Site: same-origin"}});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_FALSE(Exists(s.store() + "/srv.home.arpa"));
}

// With the open API the metrics name every certificate: a page on a foreign
// name resolving to this server (DNS rebinding) must not read them.
TEST(HostileAuth, MetricsNeedAKnownHost) {
  Server s;
  Response foreign = Fetch(s.base() + "/metrics", {.headers = {"Host: evil.example"}});
  EXPECT_EQ(foreign.status, 421);
  EXPECT_EQ(foreign.body.find("vantro_"), std::string::npos);
  Response own = Fetch(s.base() + "/metrics");
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("vantro_http_requests_total"), std::string::npos) << own.body;
}

// The server's TLS key must not be one the API hands out: a hard link or a
// symbolic link inside the store counts as inside, a copy outside does not.
TEST(HostileAuth, TlsFilesLinkedIntoTheStoreAreRefused) {
  struct Case {
    const char* name;
    const char* place;  // puts the key at outside/tls.key from store/host/host.key
    bool refused;
  };
  const Case cases[] = {
      {"hard link", "ln store/host/host.key outside/tls.key", true},
      {"link inside the store to the key outside",
       "mv store/host/host.key outside/tls.key && ln -s ../../outside/tls.key store/host/host.key",
       true},
      {"a copy", "cp store/host/host.key outside/tls.key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir();
    ASSERT_EQ(Shell("cd '" + dir +
                    "' && mkdir -p store/host outside && openssl req -x509 -newkey ec -pkeyopt "
                    "ec_paramgen_curve:P-256 -nodes -subj /CN=host -keyout store/host/host.key "
                    "-out outside/tls.crt 2>/dev/null && " +
                    c.place),
              0);
    Server s(
        {.tls = true,
         .createStore = false,
         .storeSetting = dir + "/store",
         .env = {{"KEY_FILE", dir + "/outside/tls.key"}, {"CERT_FILE", dir + "/outside/tls.crt"}},
         .waitReady = !c.refused});
    if (c.refused) {
      EXPECT_EQ(s.WaitExit(), 1);
      EXPECT_NE((s.Stdout() + s.Stderr())
                    .find("KEY_FILE " + dir + "/outside/tls.key lies inside the certificate store"),
                std::string::npos)
          << s.Stdout() << s.Stderr();
    } else {
      EXPECT_EQ(Fetch(s.base() + "/ca.crt").error, "");
    }
    Shell("rm -rf '" + dir + "'");
  }
}

}  // namespace
}  // namespace vantro::test

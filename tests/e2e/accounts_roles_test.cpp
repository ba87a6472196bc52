// Roles against the real binary: every guarded route for each role, before
// and after the first account, and the switch itself (a store without
// accounts keeps the root password's login; the first account ends it while
// the root password still unlocks what needs the root key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/accounts_util.h"

namespace vantro::test {
namespace {

using namespace accounts;  // NOLINT: the tests' helpers

enum Level { kViewer, kOperator, kAdmin };
const char* const kLevelNames[] = {"viewer", "operator", "admin"};

struct RouteCase {
  const char* method;
  const char* path;
  std::string body;  // what a permitted caller would get done
  Level needs;
};

// Every guarded route; bodies that would change the store if let through, so a
// refusal that leaked would show in the snapshot.
std::vector<RouteCase> Routes() {
  const std::string pw = kRootPassword;
  return {
      {"GET", "/api/certs?keys=false", "", kViewer},
      {"GET", "/api/certs/fullchain/?domain=srv.home.arpa", "", kViewer},
      {"GET", "/api/crl", "", kViewer},
      {"GET", "/api/users/me", "", kViewer},
      {"GET", "/api/tokens", "", kViewer},
      {"GET", "/api/certs", "", kOperator},  // the listing with every key
      {"GET", "/api/certs/download/?domain=srv.home.arpa", "", kOperator},
      {"POST", "/api/certs/pkcs12", R"({"domain":"srv.home.arpa","password":"export-pass"})",
       kOperator},
      {"POST", "/api/certs/create",
       R"({"commonname":"x","dns":["new.home.arpa"],"password":")" + pw + R"("})", kOperator},
      {"POST", "/api/certs/renew", R"({"domain":"srv.home.arpa","password":")" + pw + R"("})",
       kOperator},
      {"POST", "/api/certs/revoke", R"({"domain":"srv.home.arpa","password":")" + pw + R"("})",
       kOperator},
      {"POST", "/api/ssh/sign", R"({"publicKey":"x"})", kOperator},
      {"POST", "/api/certs/delete", R"({"domain":"srv.home.arpa"})", kAdmin},
      {"GET", "/api/audit", "", kAdmin},
      {"GET", "/metrics", "", kAdmin},
      {"POST", "/api/acme/enable", R"({"password":")" + pw + R"("})", kAdmin},
      {"GET", "/api/acme/certs", "", kAdmin},
      {"POST", "/api/ssh/ca", R"({"password":")" + pw + R"("})", kAdmin},
      {"GET", "/api/users", "", kAdmin},
      {"POST", "/api/users", R"({"name":"mallory","password":"mallory-pass","role":"admin"})",
       kAdmin},
      {"POST", "/api/users/role", R"({"name":"alice","role":"viewer"})", kAdmin},
      {"POST", "/api/users/delete", R"({"name":"alice"})", kAdmin},
      {"POST", "/api/certs/root",
       R"({"CommonName":"Evil","ValidityYears":1,"KeyPassword":"attacker"})", kAdmin},
  };
}

// Each caller below its route's role is refused with 403 naming the role, and
// the store is as it was; a caller with the role passes the guard (whatever
// the handler then makes of the request), checked with a request that changes
// nothing.
void CheckTable(const Server& s, const std::vector<std::string>& callers) {
  for (int level = kViewer; level <= kAdmin; ++level) {
    SCOPED_TRACE(kLevelNames[level]);
    for (const auto& route : Routes()) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path);
      const bool get = std::string(route.method) == "GET";
      if (level >= route.needs && !get) continue;  // would really change things
      const auto before = StoreNow(s);
      Response r = Send(s, route.method, route.path, route.body, {callers[level]});
      if (level < route.needs) {
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_NE(r.body.find(std::string("needs the role ") + kLevelNames[route.needs]),
                  std::string::npos)
            << r.body;
        EXPECT_EQ(Changes(before, StoreNow(s)), "");
      } else {
        EXPECT_NE(r.status, 401) << r.body;
        EXPECT_FALSE(r.status == 403 && r.body.find("needs the role") != std::string::npos)
            << r.body;
      }
    }
  }
  // Without credentials nothing guarded answers but 401, and nothing changes.
  for (const auto& route : Routes()) {
    const auto before = StoreNow(s);
    Response r = Send(s, route.method, route.path, route.body, {});
    EXPECT_EQ(r.status, 401) << route.path << ": " << r.body;
    EXPECT_EQ(Changes(before, StoreNow(s)), "") << route.path;
  }
}

// Before any account the root password is the admin and tokens carry the
// lower roles; afterwards people log in with theirs.
TEST(AccountsRoles, EveryRouteForEveryRoleInBothModes) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  Issue(s, root);
  {
    SCOPED_TRACE("no accounts: root password and tokens");
    const std::string viewer = BearerHeader(MakeToken(s, root, "view", "viewer"));
    const std::string op = BearerHeader(MakeToken(s, root, "ops", "operator"));
    // A first use records the token's last use; the table starts after it.
    EXPECT_EQ(Send(s, "GET", "/api/tokens", "", {viewer}).status, 200);
    EXPECT_EQ(Send(s, "GET", "/api/tokens", "", {op}).status, 200);
    CheckTable(s, {viewer, op, root});
  }
  AddUser(s, root, "alice", "alice-password", "admin");
  const std::string alice = LoginAs(s, "alice", "alice-password");
  ASSERT_FALSE(alice.empty());
  AddUser(s, alice, "otto", "otto-password", "operator");
  AddUser(s, alice, "vera", "vera-password", "viewer");
  {
    SCOPED_TRACE("accounts: sessions");
    CheckTable(s,
               {LoginAs(s, "vera", "vera-password"), LoginAs(s, "otto", "otto-password"), alice});
  }
  {
    SCOPED_TRACE("accounts: Basic credentials");
    CheckTable(s, {BasicHeader("vera", "vera-password"), BasicHeader("otto", "otto-password"),
                   BasicHeader("alice", "alice-password")});
  }
  // The operator issues with the root password in the request; the viewer
  // reads the chain but not the key.
  Issue(s, LoginAs(s, "otto", "otto-password"), "op.home.arpa");
  const std::string vera = LoginAs(s, "vera", "vera-password");
  EXPECT_EQ(Send(s, "GET", "/api/certs/fullchain/?domain=op.home.arpa", "", {vera}).status, 200);
  Response keys = Send(s, "GET", "/api/certs", "", {vera});
  EXPECT_EQ(keys.status, 403);
  EXPECT_EQ(keys.body.find("PRIVATE KEY"), std::string::npos);
}

// An old store keeps working; the first account switches modes: the root
// password no longer logs in (as a login or Basic credentials), its sessions
// end, yet it still unlocks the root key where an act asks for it.
TEST(AccountsRoles, UpgradeSwitchesModesWithTheFirstAccount) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  Response login = Post(s, "/api/login", R"({"password":"root-secret"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(Fetch(s.base() + "/api/login").body, R"({"accounts":false})");
  EXPECT_EQ(Send(s, "GET", "/api/certs?keys=false", "", {BasicHeader("any", kRootPassword)}).status,
            200);

  // The first account must be an admin (someone has to manage the rest).
  Response viewerFirst =
      Send(s, "POST", "/api/users", R"({"name":"vic","password":"vic-password","role":"viewer"})",
           {root});
  EXPECT_EQ(viewerFirst.status, 400) << viewerFirst.body;
  AddUser(s, root, "alice", "alice-password", "admin");
  EXPECT_EQ(Fetch(s.base() + "/api/login").body, R"({"accounts":true})");

  EXPECT_EQ(Post(s, "/api/login", R"({"password":"root-secret"})").status, 401);
  EXPECT_EQ(Post(s, "/api/login", R"({"user":"root-password","password":"root-secret"})").status,
            401);
  EXPECT_EQ(Send(s, "GET", "/api/certs?keys=false", "", {root}).status, 401);
  EXPECT_EQ(
      Send(s, "GET", "/api/certs?keys=false", "", {BasicHeader("alice", kRootPassword)}).status,
      401);

  const std::string alice = LoginAs(s, "alice", "alice-password");
  ASSERT_FALSE(alice.empty());
  // Issuance still takes the root password in the request, and only the right one.
  Issue(s, alice);
  Response wrong = Send(s, "POST", "/api/certs/create",
                        R"({"commonname":"x","dns":["w.home.arpa"],"password":"nope"})", {alice});
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_FALSE(Exists(s.store() + "/w.home.arpa"));

  // The audit log names who did what.
  const std::string log = ReadFile(s.store() + "/root/audit.log");
  EXPECT_NE(log.find(R"("action":"user.create","name":"alice","serial":"","result":"success",)"
                     R"("status":200,"user":"root-password"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("action":"cert.issue","name":"srv.home.arpa")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(,"status":200,"user":"alice"})"), std::string::npos) << log;
}

// The account rules: the last admin stays, passwords are long enough, and a
// deleted or demoted person's sessions and tokens end at once.
TEST(AccountsRoles, LastAdminPasswordsAndEndingAccess) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  AddUser(s, root, "alice", "alice-password", "admin");
  const std::string alice = LoginAs(s, "alice", "alice-password");

  struct Refusal {
    const char* path;
    const char* body;
    long status;
  } const refusals[] = {
      {"/api/users/delete", R"({"name":"alice"})", 403},
      {"/api/users/role", R"({"name":"alice","role":"operator"})", 403},
      {"/api/users", R"({"name":"bob","password":"short","role":"viewer"})", 400},
      {"/api/users", R"({"name":"alice","password":"long-enough-1","role":"viewer"})", 409},
      {"/api/users", R"({"name":"b/ob","password":"long-enough-1","role":"viewer"})", 400},
      {"/api/users", R"({"name":"bob","password":"long-enough-1","role":"root"})", 400},
      {"/api/users/delete", R"({"name":"nobody"})", 404},
  };
  for (const auto& c : refusals) {
    const auto before = StoreNow(s);
    Response r = Send(s, "POST", c.path, c.body, {alice});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Changes(before, StoreNow(s)), "") << c.body;
  }

  AddUser(s, alice, "bob", "bob-password", "operator");
  const std::string bob = LoginAs(s, "bob", "bob-password");
  const std::string bobToken = BearerHeader(MakeToken(s, bob, "bob-ci", "operator"));
  ASSERT_EQ(Send(s, "GET", "/api/certs", "", {bobToken}).status, 200);
  ASSERT_EQ(Send(s, "GET", "/api/certs", "", {bob}).status, 200);
  // Demoted: the session and token end now, not when they expire.
  ASSERT_EQ(Send(s, "POST", "/api/users/role", R"({"name":"bob","role":"viewer"})", {alice}).status,
            200);
  EXPECT_EQ(Send(s, "GET", "/api/certs?keys=false", "", {bob}).status, 401);
  EXPECT_EQ(Send(s, "GET", "/api/certs?keys=false", "", {bobToken}).status, 401);
  const std::string bobViewer = LoginAs(s, "bob", "bob-password");
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {bobViewer}).status, 403);
  // Deleted: the same, and the password no longer logs in.
  ASSERT_EQ(Send(s, "POST", "/api/users/delete", R"({"name":"bob"})", {alice}).status, 200);
  EXPECT_EQ(Send(s, "GET", "/api/certs?keys=false", "", {bobViewer}).status, 401);
  EXPECT_EQ(LoginAs(s, "bob", "bob-password"), "");

  // Own password: the current one is needed; an admin resets another's.
  AddUser(s, alice, "carol", "carol-password", "viewer");
  const std::string carol = LoginAs(s, "carol", "carol-password");
  EXPECT_EQ(Send(s, "POST", "/api/users/password",
                 R"({"password":"wrong-password","newPassword":"carol-new-pass"})", {carol})
                .status,
            403);
  EXPECT_EQ(Send(s, "POST", "/api/users/password",
                 R"({"name":"alice","newPassword":"taken-over-1"})", {carol})
                .status,
            403);
  Response own = Send(s, "POST", "/api/users/password",
                      R"({"password":"carol-password","newPassword":"carol-new-pass"})", {carol});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(LoginAs(s, "carol", "carol-password"), "");
  EXPECT_NE(LoginAs(s, "carol", "carol-new-pass"), "");
  EXPECT_EQ(Send(s, "POST", "/api/users/password",
                 R"({"name":"carol","newPassword":"reset-by-admin"})", {alice})
                .status,
            200);
  EXPECT_NE(LoginAs(s, "carol", "reset-by-admin"), "");

  // The accounts file holds no password, and only its owner reads it.
  const std::string file = ReadFile(s.store() + "/root/accounts");
  EXPECT_EQ(file.find("reset-by-admin"), std::string::npos);
  EXPECT_EQ(file.find("alice-password"), std::string::npos);
  std::string mode;
  Shell("stat -c %a '" + s.store() + "/root/accounts'", &mode);
  EXPECT_EQ(mode, "600\n");
}

// An accounts file that cannot be read counts as accounts existing: the root
// password does not fall back to logging in as the administrator.
TEST(AccountsRoles, UnreadableAccountsFailClosed) {
  std::string store;
  {
    Server first(Config());
    MakeRoot(first);
    store = first.store();
    first.Kill();
    WriteFile(store + "/root/accounts", "not\ta record\n");
    ServerConfig again = Config();
    again.createStore = false;
    again.storeSetting = store;
    Server s(again);
    Response login = Post(s, "/api/login", R"({"password":"root-secret"})");
    EXPECT_EQ(login.status, 401) << login.body;
    EXPECT_EQ(CookieOf(login), "");
    EXPECT_NE(Send(s, "GET", "/api/certs?keys=false", "", {BasicHeader("x", kRootPassword)}).status,
              200);
  }
}

// Failed logins count per account as well as per address: a guesser that
// changes address still waits on the name.
TEST(AccountsRoles, ThrottleCountsPerAccount) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  AddUser(s, root, "alice", "alice-password", "admin");
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                           "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  for (const char* source : sources) {
    Fetch(s.base() + "/api/login", {.method = "POST",
                                    .body = R"({"user":"alice","password":"guess-guess"})",
                                    .sendBody = true,
                                    .source = source});
  }
  Response next =
      Fetch(s.base() + "/api/login", {.method = "POST",
                                      .body = R"({"user":"alice","password":"guess-again"})",
                                      .sendBody = true,
                                      .source = "127.0.0.8"});
  EXPECT_EQ(next.status, 429) << next.body;
  EXPECT_FALSE(next.Header("Retry-After").empty());
}

}  // namespace
}  // namespace vantro::test

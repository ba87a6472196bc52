// API tokens against the real binary: shown once and stored only as a
// digest, good for their role on every API route until they expire or are
// deleted, and never more than their maker's role.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/accounts_util.h"

namespace vantro::test {
namespace {

using namespace accounts;  // NOLINT: the tests' helpers

TEST(AccountsTokens, OnlyTheDigestIsStoredAndDeletionEndsAccess) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  AddUser(s, root, "alice", "alice-password", "admin");
  const std::string alice = LoginAs(s, "alice", "alice-password");
  const std::string token = MakeToken(s, alice, "ci", "operator", 30);
  ASSERT_EQ(token.size(), 67u) << token;
  ASSERT_EQ(token.substr(0, 3), "vt_");

  // Good on the API for its role: issuance, listing with keys.
  Issue(s, BearerHeader(token));
  EXPECT_EQ(Send(s, "GET", "/api/certs", "", {BearerHeader(token)}).status, 200);
  EXPECT_EQ(Send(s, "GET", "/api/users", "", {BearerHeader(token)}).status, 403);
  // A token cannot make tokens (it would outlive itself).
  EXPECT_EQ(MakeToken(s, BearerHeader(token), "child", "viewer"), "");

  // No file of the whole working directory holds the token (the audit log
  // and server output included), only its SHA-256.
  std::string hits;
  Shell("grep -rl '" + token.substr(3) + "' '" + s.dir() + "'", &hits);
  EXPECT_EQ(hits, "");
  std::string digest;
  Shell("printf %s '" + token + "' | sha256sum | cut -c1-64", &digest);
  digest.pop_back();
  EXPECT_NE(ReadFile(s.store() + "/root/tokens").find(digest), std::string::npos);

  // The listing shows name, role, times, never the token.
  Response list = Send(s, "GET", "/api/tokens", "", {alice});
  EXPECT_NE(list.body.find(R"("name":"ci","role":"operator","owner":"alice")"), std::string::npos)
      << list.body;
  EXPECT_EQ(list.body.find(token.substr(3)), std::string::npos);
  EXPECT_NE(list.body.find(R"("lastUsed":"20)"), std::string::npos) << list.body;

  ASSERT_EQ(Send(s, "POST", "/api/tokens/delete", R"({"name":"ci"})", {alice}).status, 200);
  Response after = Send(s, "GET", "/api/certs?keys=false", "", {BearerHeader(token)});
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_EQ(Send(s, "POST", "/api/tokens/delete", R"({"name":"ci"})", {alice}).status, 404);
}

// A token's role is at most its maker's; a viewer token cannot issue; a
// person sees and deletes only their own tokens; wrong and near-miss tokens
// get nothing.
TEST(AccountsTokens, RolesAndRefusals) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  AddUser(s, root, "alice", "alice-password", "admin");
  const std::string alice = LoginAs(s, "alice", "alice-password");
  AddUser(s, alice, "otto", "otto-password", "operator");
  const std::string otto = LoginAs(s, "otto", "otto-password");

  EXPECT_EQ(MakeToken(s, otto, "too-high", "admin"), "");
  const std::string viewer = MakeToken(s, otto, "look", "viewer");
  ASSERT_FALSE(viewer.empty());
  const auto before = StoreNow(s);
  Response issue = Send(s, "POST", "/api/certs/create",
                        R"({"commonname":"x","dns":["v.home.arpa"],"password":"root-secret"})",
                        {BearerHeader(viewer)});
  EXPECT_EQ(issue.status, 403) << issue.body;
  EXPECT_NE(issue.body.find("needs the role operator"), std::string::npos) << issue.body;
  EXPECT_EQ(Changes(before, StoreNow(s)), "");

  MakeToken(s, alice, "alices", "admin");
  Response ottoList = Send(s, "GET", "/api/tokens", "", {otto});
  EXPECT_EQ(ottoList.body.find("alices"), std::string::npos) << ottoList.body;
  EXPECT_EQ(Send(s, "POST", "/api/tokens/delete", R"({"name":"alices"})", {otto}).status, 403);

  std::string wrong = viewer;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (const std::string& bad :
       {wrong, viewer.substr(0, 66), viewer + "0", std::string("vt_"), viewer.substr(3)}) {
    EXPECT_EQ(Send(s, "GET", "/api/certs?keys=false", "", {BearerHeader(bad)}).status, 401) << bad;
  }
  struct Bad {
    const char* body;
  } const bodies[] = {{R"({"name":"x","role":"viewer","days":0})"},
                      {R"({"name":"x","role":"viewer","days":3651})"},
                      {R"({"name":"a b","role":"viewer","days":1})"},
                      {R"({"name":"look","role":"viewer","days":1})"}};
  for (const auto& b : bodies) {
    EXPECT_NE(Send(s, "POST", "/api/tokens", b.body, {alice}).status, 200) << b.body;
  }
}

// Expiry: the stored expiry of a working token is moved into the past while
// the server is stopped (the store is what a token's age is read from); the
// restarted server refuses it.
TEST(AccountsTokens, ExpiredTokenIsRefused) {
  std::string token;
  {
    Server s(Config());
    const std::string root = MakeRoot(s);
    token = MakeToken(s, root, "old", "viewer");
    ASSERT_EQ(Send(s, "GET", "/api/certs?keys=false", "", {BearerHeader(token)}).status, 200);
    // name role owner digest created expires lastUsed: an expiry long gone.
    std::string out;
    ASSERT_EQ(Shell("awk -F'\\t' 'BEGIN{OFS=\"\\t\"} {$6=1000; print}' '" + s.store() +
                        "/root/tokens' > '" + s.store() + "/root/tokens.new' && mv '" + s.store() +
                        "/root/tokens.new' '" + s.store() + "/root/tokens'",
                    &out),
              0)
        << out;
    s.Kill();
    ServerConfig again = Config();
    again.createStore = false;
    again.storeSetting = s.store();
    Server restarted(again);
    Response r = Send(restarted, "GET", "/api/certs?keys=false", "", {BearerHeader(token)});
    EXPECT_EQ(r.status, 401) << r.body;
  }
}

}  // namespace
}  // namespace vantro::test

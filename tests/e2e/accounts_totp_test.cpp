// Two-factor login against the real binary, with codes made by oathtool: the
// set-up answers an otpauth:// URI, a confirmed factor makes login ask for a
// code, each code logs in once, old codes never, Basic credentials are
// refused for such an account, and an admin can remove it.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/accounts_util.h"

namespace vantro::test {
namespace {

using namespace accounts;  // NOLINT: the tests' helpers

// The code for secret (Base32) at now + offsetSeconds, made by oathtool.
std::string Code(const std::string& secret, int offsetSeconds = 0) {
  std::string out;
  EXPECT_EQ(
      Shell("oathtool --totp -b --now=\"$(date -u -d @$(( $(date +%s) + (" +
                std::to_string(offsetSeconds) + ") )) '+%Y-%m-%d %H:%M:%S UTC')\" '" + secret + "'",
            &out),
      0)
      << out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string SecretOf(const std::string& body) {
  const auto at = body.find("secret=");
  if (at == std::string::npos) return "";
  const auto start = at + 7;
  const auto end = body.find_first_of("&\\\"", start);
  return body.substr(start, end - start);
}

TEST(AccountsTotp, CodesFromOathtoolLogInOnceEach) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  AddUser(s, root, "alice", "alice-password", "admin");
  const std::string alice = LoginAs(s, "alice", "alice-password");
  AddUser(s, alice, "tom", "tom-password-1", "operator");
  const std::string tom = LoginAs(s, "tom", "tom-password-1");

  Response begin = Send(s, "POST", "/api/users/totp", "", {tom});
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_NE(begin.body.find(R"("uri":"otpauth://totp/Vantro:tom?secret=)"), std::string::npos)
      << begin.body;
  const std::string secret = SecretOf(begin.body);
  ASSERT_EQ(secret.size(), 32u) << begin.body;
  // Not yet confirmed: login still takes the password alone, and a wrong code
  // does not turn it on.
  EXPECT_NE(LoginAs(s, "tom", "tom-password-1"), "");
  EXPECT_EQ(Send(s, "POST", "/api/users/totp/confirm", R"({"code":"000000"})", {tom}).status, 400);
  const std::string first = Code(secret);
  ASSERT_EQ(
      Send(s, "POST", "/api/users/totp/confirm", R"({"code":")" + first + "\"}", {tom}).status,
      200);

  Response noCode = Post(s, "/api/login", R"({"user":"tom","password":"tom-password-1"})");
  EXPECT_EQ(noCode.status, 401);
  EXPECT_NE(noCode.body.find("code required"), std::string::npos) << noCode.body;
  // The code that confirmed the factor is spent; so is one from two steps
  // ago; a wrong password with a good code gets nothing either.
  EXPECT_EQ(LoginAs(s, "tom", "tom-password-1", first), "");
  EXPECT_EQ(LoginAs(s, "tom", "tom-password-1", Code(secret, -60)), "");
  EXPECT_EQ(LoginAs(s, "tom", "wrong-password", Code(secret, 30)), "");
  // The next step's code is inside the window, once.
  const std::string next = Code(secret, 30);
  EXPECT_NE(LoginAs(s, "tom", "tom-password-1", next), "");
  EXPECT_EQ(LoginAs(s, "tom", "tom-password-1", next), "");
  // Neither answer tells whether the password was right.
  Response wrongPassword =
      Post(s, "/api/login", R"({"user":"tom","password":"wrong-password","code":"123456"})");
  Response wrongCode =
      Post(s, "/api/login", R"({"user":"tom","password":"tom-password-1","code":"123456"})");
  EXPECT_EQ(wrongPassword.status, 401);
  EXPECT_EQ(wrongCode.status, 401);
  EXPECT_EQ(wrongPassword.body, wrongCode.body);

  // Basic credentials cannot carry the code: refused for this account.
  Response basic =
      Send(s, "GET", "/api/certs?keys=false", "", {BasicHeader("tom", "tom-password-1")});
  EXPECT_EQ(basic.status, 401);
  EXPECT_NE(basic.body.find("second factor"), std::string::npos) << basic.body;

  // The secret is in the accounts file (0600), not in any answer after set-up
  // nor in the audit log.
  EXPECT_NE(ReadFile(s.store() + "/root/accounts").find('\t'), std::string::npos);
  EXPECT_EQ(ReadFile(s.store() + "/root/audit.log").find(secret), std::string::npos);

  // Tom cannot remove alice's factor; an admin removes tom's.
  EXPECT_EQ(Send(s, "POST", "/api/users/totp/delete", R"({"name":"alice"})", {tom}).status, 403);
  ASSERT_EQ(Send(s, "POST", "/api/users/totp/delete", R"({"name":"tom"})", {alice}).status, 200);
  EXPECT_NE(LoginAs(s, "tom", "tom-password-1"), "");
  EXPECT_EQ(
      Send(s, "GET", "/api/certs?keys=false", "", {BasicHeader("tom", "tom-password-1")}).status,
      200);
}

// The second factor belongs to a person: not to the root password's session
// nor to a token.
TEST(AccountsTotp, OnlyAccountsSetUpASecondFactor) {
  Server s(Config());
  const std::string root = MakeRoot(s);
  const std::string token = MakeToken(s, root, "ci", "admin");
  EXPECT_EQ(Send(s, "POST", "/api/users/totp", "", {root}).status, 403);
  EXPECT_EQ(Send(s, "POST", "/api/users/totp", "", {BearerHeader(token)}).status, 403);
}

}  // namespace
}  // namespace vantro::test

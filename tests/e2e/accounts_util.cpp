// Helpers of the account, token and two-factor tests.
#include "tests/e2e/accounts_util.h"

#include <gtest/gtest.h>

namespace vantro::test::accounts {

ServerConfig Config() {
  ServerConfig config;
  config.requireLogin = true;
  return config;
}

// Sent without credentials although Config requires login; the session comes from the cookie in
// the answer. A failed status is only an EXPECT, so the caller still gets a header back and runs
// on.
std::string MakeRoot(const Server& s) {
  Response r = Post(s, "/api/certs/root",
                    R"({"CommonName":"Accounts Root","ValidityYears":1,"KeyPassword":")" +
                        std::string(kRootPassword) + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  return CookieHeader(CookieOf(r));
}

std::string CookieHeader(const std::string& token) { return "Cookie: vantro_session=" + token; }

std::string BasicHeader(const std::string& user, const std::string& password) {
  std::string out;
  // printf adds no newline that would be encoded too, and -w0 keeps base64 from wrapping long
  // output, which would break the header line. The single quotes mean neither user nor password
  // may contain one.
  Shell("printf %s '" + user + ":" + password + "' | base64 -w0", &out);
  return "Authorization: Basic " + out;
}

std::string BearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

Response Send(const Server& s, const std::string& method, const std::string& path,
              const std::string& body, const std::vector<std::string>& headers) {
  // Every method but GET sends a body, even an empty one.
  return Fetch(s.base() + path,
               {.method = method, .body = body, .sendBody = method != "GET", .headers = headers});
}

void AddUser(const Server& s, const std::string& auth, const std::string& name,
             const std::string& password, const std::string& role) {
  // Values are pasted into the JSON unescaped, so a quote or backslash in them would break the
  // body.
  Response r = Send(
      s, "POST", "/api/users",
      R"({"name":")" + name + R"(","password":")" + password + R"(","role":")" + role + R"("})",
      {auth});
  EXPECT_EQ(r.status, 200) << name << ": " << r.body;
}

std::string LoginAs(const Server& s, const std::string& name, const std::string& password,
                    const std::string& code) {
  // The object stays open here so that a code can be appended; the brace is added when posting.
  std::string body = R"({"user":")" + name + R"(","password":")" + password + "\"";
  if (!code.empty()) body += R"(,"code":")" + code + "\"";
  Response r = Post(s, "/api/login", body + "}");
  // No test failure here: callers compare with "" to check a refusal, and a throttled login looks
  // the same.
  if (r.status != 200) return "";
  return CookieHeader(CookieOf(r));
}

std::string MakeToken(const Server& s, const std::string& auth, const std::string& name,
                      const std::string& role, int days) {
  Response r = Send(
      s, "POST", "/api/tokens",
      R"({"name":")" + name + R"(","role":")" + role + R"(","days":)" + std::to_string(days) + "}",
      {auth});
  const auto at = r.body.find("\"token\":\"");
  if (r.status != 200 || at == std::string::npos) return "";
  // The marker is 9 characters long: in {"token":"vt_ab"} it is found at 1, the text starts at 10,
  // the closing quote is at 15, giving 5 characters.
  const auto start = at + 9;
  return r.body.substr(start, r.body.find('"', start) - start);
}

void Issue(const Server& s, const std::string& auth, const std::string& name) {
  // Only the DNS name varies; the common name stays srv.
  Response r = Send(s, "POST", "/api/certs/create",
                    R"({"commonname":"srv","dns":[")" + name + R"("],"password":")" +
                        std::string(kRootPassword) + R"("})",
                    {auth});
  EXPECT_EQ(r.status, 200) << r.body;
}

std::map<std::string, std::string> StoreNow(const Server& s) { return Snapshot(s.store()); }

}  // namespace vantro::test::accounts

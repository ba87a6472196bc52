// The administrator's side of ACME at the wire: the intermediate key's
// password shown on request (root password, throttled, audited, never
// cached), and a second enable for other domains refused while the
// intermediate that issued certificates exists.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

Response PostWith(const Server& s, const std::string& cookie, const std::string& path,
                  const std::string& body) {
  return Fetch(s.base() + path, {.method = "POST",
                                 .body = body,
                                 .sendBody = true,
                                 .headers = {"Cookie: vantro_session=" + cookie}});
}

std::string PasswordBody(const std::string& password) {
  return R"({"password":")" + password + "\"}";
}

TEST(AcmeAdmin, KeyPasswordOnRequestThrottledAndAudited) {
  ServerConfig config;
  config.requireLogin = true;
  // Refusals with 429 are logged as one summary a period (here a second).
  config.env = {{"VANTRO_TEST_AUDIT_SUMMARY_SECONDS", "1"}};
  Server s(config);
  Response root =
      Post(s, "/api/certs/root",
           std::string(R"({"CommonName":"Key Root","ValidityYears":5,"KeyPassword":")") +
               kRootPassword + "\"}");
  ASSERT_EQ(root.status, 200) << root.body;
  const std::string cookie = CookieOf(root);
  ASSERT_FALSE(cookie.empty());
  const std::string path = "/api/acme/keypassword";

  // Nothing to show before ACME is enabled; no session, no answer.
  EXPECT_EQ(PostWith(s, cookie, path, PasswordBody(kRootPassword)).status, 404);
  EXPECT_EQ(Post(s, path, PasswordBody(kRootPassword)).status, 401);

  Response enabled =
      PostWith(s, cookie, "/api/acme/enable",
               std::string(R"({"password":")") + kRootPassword + R"(","domains":["home.arpa"]})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;

  Response shown = PostWith(s, cookie, path, PasswordBody(kRootPassword));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.Header("Cache-Control"), "no-store");
  const std::string keyPassword = JsonField(shown.body, "['keyPassword']");
  EXPECT_EQ(keyPassword, JsonField(enabled.body, "['keyPassword']"));
  // It is the password that opens the intermediate's key file, judged by openssl.
  std::string out;
  EXPECT_EQ(Shell("openssl pkey -in '" + s.store() +
                      "/root/acme/intermediate.key' -passin 'pass:" + keyPassword + "' -noout",
                  &out),
            0)
      << out;
  EXPECT_EQ(Fetch(s.base() + path, {.headers = {"Cookie: vantro_session=" + cookie}}).status, 405);
  EXPECT_EQ(PostWith(s, cookie, path, "{}").status, 400);

  // Wrong root passwords count with those typed elsewhere (enabling too);
  // after five even the right one waits.
  for (int i = 0; i < 3; ++i) {
    Response wrong = PostWith(s, cookie, path, PasswordBody("guess"));
    EXPECT_EQ(wrong.status, 403) << wrong.body;
    EXPECT_EQ(wrong.body.find(keyPassword), std::string::npos);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        PostWith(s, cookie, "/api/acme/enable", R"({"password":"guess","domains":["home.arpa"]})")
            .status,
        403);
  }
  Response throttled = PostWith(s, cookie, path, PasswordBody(kRootPassword));
  EXPECT_EQ(throttled.status, 429) << throttled.body;
  EXPECT_FALSE(throttled.Header("Retry-After").empty());
  EXPECT_EQ(throttled.body.find(keyPassword), std::string::npos);

  // Every attempt is in the audit log, and the password in none of its lines.
  // The summary of the refusal is written once its second is over, at the
  // latest when the log is read.
  for (int i = 0; i < 100; ++i) {
    Fetch(s.base() + "/api/audit", {.headers = {"Cookie: vantro_session=" + cookie}});
    if (ReadFile(s.store() + "/root/audit.log").find(R"("status":429,"count":1,)") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = ReadFile(s.store() + "/root/audit.log");
  EXPECT_EQ(log.find(keyPassword), std::string::npos);
  std::string outcomes;
  Shell(
      "python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n e=json.loads(l)\n"
      " if e[\"action\"]==\"acme.keypassword\": print(e[\"status\"], end=\" \")' '" +
          s.store() + "/root/audit.log'",
      &outcomes);
  EXPECT_EQ(outcomes, "404 200 400 403 403 403 429 ");
}

// Certificates name /acme/crl.der as their revocation list: a new
// intermediate there would orphan them, so other domains are refused while
// one exists, and nothing under root/acme/ changes.
TEST(AcmeAdmin, EnablingAgainForOtherDomainsKeepsTheIntermediate) {
  AcmeSetup s = StartAcme();
  auto listing = [&] {
    std::string out;
    Shell("cd '" + s.server->store() + "/root/acme' && find . -type f | sort | xargs sha256sum",
          &out);
    return out;
  };
  const std::string before = listing();
  Response other = Post(*s.server, "/api/acme/enable",
                        std::string(R"({"password":")") + kRootPassword +
                            R"(","domains":["example.test","lab.test"]})");
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_NE(other.body.find("enabled already for example.test, home.arpa"), std::string::npos)
      << other.body;
  EXPECT_EQ(listing(), before);
  // The same domains unlock what is there (and keep it).
  Response same = Post(*s.server, "/api/acme/enable",
                       std::string(R"({"password":")") + kRootPassword +
                           R"(","domains":["home.arpa","example.test"]})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(JsonField(same.body, "['created']"), "false");
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace vantro::test

// A flood of root-password checks: every request that decrypts the root key
// with a typed password (login, Basic credentials, issuance, revocation,
// renewal, ACME enable) does it on the bounded work pool, shrunk here to one
// worker and one waiting place. What does not fit is answered 503 with
// Retry-After at once, before any password is judged; nothing in the store
// changes; and the same requests with the right password succeed afterwards.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kPassword = "flood-pw-5c21";
constexpr const char* kWrong = "wrong-guess-77";

std::string Basic(const std::string& password) {
  std::string out;
  Shell("printf ':%s' '" + password + "' | base64 -w0", &out);
  return "Authorization: Basic " + out;
}

// One kind of request that types the root password, and the status it gets
// when that password is wrong.
struct Attempt {
  const char* what;
  const char* method;
  const char* path;
  std::string body;     // with the password
  bool basic = false;   // the password goes into Basic credentials instead
  long wrongStatus;
};

std::vector<Attempt> Attempts(const std::string& password) {
  const std::string pw = R"("password":")" + password + R"(")";
  return {
      {"login", "POST", "/api/login", "{" + pw + "}", false, 401},
      {"basic", "GET", "/api/certs", "", true, 401},
      {"issue", "POST", "/api/certs/create", R"({"dns":["new.home.arpa"],)" + pw + "}", false, 403},
      {"revoke", "POST", "/api/certs/revoke", R"({"domain":"old.home.arpa",)" + pw + "}", false,
       403},
      {"renew", "POST", "/api/certs/renew", R"({"domain":"old.home.arpa",)" + pw + "}", false, 403},
      {"acme", "POST", "/api/acme/enable", R"({"domains":["home.arpa"],)" + pw + "}", false, 403},
  };
}

Response Send(const Server& s, const Attempt& a, const std::string& password,
              const std::string& cookie, const std::string& source) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  headers.push_back(a.basic ? Basic(password) : cookie);
  return Fetch(s.base() + a.path, {.method = a.method,
                                   .body = a.body,
                                   .sendBody = a.method != std::string("GET"),
                                   .headers = headers,
                                   .source = source});
}

TEST(PasswordFlood, OverThePoolIsBusyAndChangesNothing) {
  Server s({.requireLogin = true,
            .env = {{"VANTRO_TEST_POOL_WORKERS", "1"}, {"VANTRO_TEST_POOL_QUEUE", "1"}}});
  Response root = Post(s, "/api/certs/root",
                       std::string(R"({"CommonName":"Flood Root","KeyPassword":")") + kPassword +
                           R"("})");
  ASSERT_EQ(root.status, 200) << root.body;
  const std::string cookie = "Cookie: vantro_session=" + CookieOf(root);
  Response old = Fetch(s.base() + "/api/certs/create",
                       {.method = "POST",
                        .body = std::string(R"({"dns":["old.home.arpa"],"password":")") +
                                kPassword + R"("})",
                        .headers = {cookie}});
  ASSERT_EQ(old.status, 200) << old.body;

  // The same key under a much slower key derivation (written by openssl), so
  // that one decryption outlasts the arrival of the whole flood even on a
  // fast machine; an emulated server is slower still.
  const std::string key = s.store() + "/root/root.key";
  ASSERT_EQ(Shell("openssl pkcs8 -topk8 -in '" + key + "' -passin pass:" + kPassword +
                  " -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 300000 -passout pass:" +
                  kPassword + " -out '" + key + ".slow' && mv '" + key + ".slow' '" + key + "'"),
            0);
  const auto before = Snapshot(s.store());

  // From another client address, whose failures and throttling (429) leave
  // this test's own address alone for what follows.
  constexpr int kRounds = 6;
  const auto wrong = Attempts(kWrong);
  std::vector<Response> answers(kRounds * wrong.size());
  std::latch start(static_cast<std::ptrdiff_t>(answers.size()));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Send(s, wrong[i % wrong.size()], kWrong, cookie, "127.0.0.2");
    });
  }
  for (auto& t : clients) t.join();

  // Each kind had several requests in the flood and the pool holds two: every
  // kind meets a full pool at least once.
  std::vector<int> busyOf(wrong.size());
  int busy = 0, judged = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Attempt& a = wrong[i % wrong.size()];
    const Response& r = answers[i];
    if (r.status == 503) {
      ++busy;
      ++busyOf[i % wrong.size()];
      EXPECT_EQ(r.Header("Retry-After"), "1") << a.what;
      EXPECT_EQ(r.body, "server busy, try again later\n") << a.what;
    } else if (r.status != 429) {
      ++judged;
      EXPECT_EQ(r.status, a.wrongStatus) << a.what << ": " << r.body << r.error;
    }
  }
  for (size_t k = 0; k < wrong.size(); ++k) EXPECT_GT(busyOf[k], 0) << wrong[k].what;
  std::cout << "[ figures  ] " << busy << " busy, " << judged << " judged wrong of "
            << answers.size() << " at once\n";
  EXPECT_EQ(Changes(before, Snapshot(s.store())), "");

  // The pool drained: each operation with the right password goes through.
  for (const Attempt& a : Attempts(kPassword)) {
    Response r = Send(s, a, kPassword, cookie, "");
    EXPECT_EQ(r.status, 200) << a.what << ": " << r.body << r.error;
  }
}

}  // namespace
}  // namespace vantro::test

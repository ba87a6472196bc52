// Challenge validation runs off the request: a challenge POST answers while
// its peer is still silent, the authorization stays pending meanwhile, and
// one account cannot queue validations without bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

std::string Status(const Response& r) { return JsonField(r.body, "['status']"); }

// A pending order for one name: its order URL and its http-01 challenge's URL and token.
struct OneName {
  std::string orderUrl, authzUrl, challUrl, token;
};
OneName Order(const AcmeSetup& s, AcmeClient& c, const std::string& name) {
  Response order =
      c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":")" + name + "\"}]}");
  EXPECT_EQ(order.status, 201) << order.body;
  OneName o{order.Header("Location"), JsonField(order.body, "['authorizations'][0]"), "", ""};
  Response authz = c.Post(o.authzUrl, "");
  EXPECT_EQ(JsonField(authz.body, "['challenges'][0]['type']"), "http-01");
  o.challUrl = JsonField(authz.body, "['challenges'][0]['url']");
  o.token = JsonField(authz.body, "['challenges'][0]['token']");
  return o;
}

TEST(AcmeValidation, ChallengeAnswersWhileItsPeerIsSilent) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  OneName o = Order(s, c, "slow.example.test");
  // The peer reads the request and answers only when released, so every
  // answer below comes while the validation is still running.
  Http01Responder peer(s.http01Port, o.token, o.token + "." + c.Thumbprint(), false, true);

  Response chall = c.Post(o.challUrl, "{}");
  ASSERT_EQ(chall.status, 200) << chall.body;
  EXPECT_EQ(Status(chall), "processing");
  EXPECT_EQ(chall.Header("Retry-After"), "1");
  EXPECT_NE(chall.Header("Link").find("<" + o.authzUrl + ">;rel=\"up\""), std::string::npos);
  Response authz = c.Post(o.authzUrl, "");
  EXPECT_EQ(Status(authz), "pending");
  EXPECT_EQ(authz.Header("Retry-After"), "1");
  EXPECT_EQ(Status(c.Post(o.orderUrl, "")), "pending");
  // A second POST starts nothing new: it reads the running validation.
  EXPECT_EQ(Status(c.Post(o.challUrl, "{}")), "processing");

  peer.Release();
  Response done = AnswerChallenge(c, o.challUrl);
  EXPECT_EQ(Status(done), "valid") << done.body;
  EXPECT_FALSE(JsonField(done.body, "['validated']").empty());
  EXPECT_EQ(Status(c.Post(o.authzUrl, "")), "valid");
  EXPECT_EQ(Status(c.Post(o.orderUrl, "")), "ready");
}

// The client deactivates an authorization while its validation runs: the
// late outcome is recorded on the challenge but does not revive the
// authorization or its order.
TEST(AcmeValidation, ALateOutcomeLeavesADeactivatedAuthorization) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  OneName o = Order(s, c, "dropped.example.test");
  Http01Responder peer(s.http01Port, o.token, o.token + "." + c.Thumbprint(), false, true);
  ASSERT_EQ(Status(c.Post(o.challUrl, "{}")), "processing");
  EXPECT_EQ(Status(c.Post(o.authzUrl, R"({"status":"deactivated"})")), "deactivated");

  peer.Release();
  Response settled = c.Post(o.challUrl, "");
  for (int i = 0; i < 600 && Status(settled) == "processing"; ++i) {
    usleep(50000);
    settled = c.Post(o.challUrl, "");
  }
  EXPECT_EQ(Status(settled), "valid") << settled.body;
  EXPECT_EQ(Status(c.Post(o.authzUrl, "")), "deactivated");
  EXPECT_EQ(Status(c.Post(o.orderUrl, "")), "invalid");
}

// A peer that lets connections into its backlog and never accepts them keeps
// each validation waiting; the ninth of one account's challenges is refused
// with rateLimited and stays pending, another account is not held back, and
// once the peer goes away the refused challenge can be posted again.
TEST(AcmeValidation, OneAccountsValidationsAreBounded) {
  AcmeSetup s = StartAcme();
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s.http01Port));
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 64), 0);

  AcmeClient c(*s.server, "ES256"), other(*s.server, "EdDSA");
  ASSERT_EQ(c.NewAccount().status, 201);
  ASSERT_EQ(other.NewAccount().status, 201);
  // Every order first, so the challenges go out in a quick row, well within
  // the validations' own deadline.
  std::vector<OneName> mine;
  for (int i = 0; i < 9; ++i)
    mine.push_back(Order(s, c, "b" + std::to_string(i) + ".example.test"));
  OneName theirs = Order(s, other, "other.example.test");

  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Response r = c.Post(mine[i].challUrl, "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Status(r), "processing");
  }
  Response over = c.Post(mine[8].challUrl, "{}");
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(JsonField(over.body, "['type']"), "urn:ietf:params:acme:error:rateLimited");
  EXPECT_EQ(over.Header("Content-Type"), "application/problem+json");
  EXPECT_EQ(over.Header("Retry-After"), "1");
  EXPECT_EQ(Status(c.Post(mine[8].challUrl, "")), "pending");
  EXPECT_EQ(Status(c.Post(mine[8].authzUrl, "")), "pending");

  Response theirsPosted = other.Post(theirs.challUrl, "{}");
  EXPECT_EQ(theirsPosted.status, 200) << theirsPosted.body;

  // The peer goes away: the waiting validations fail, their places free up.
  ::close(silent);
  Response again = c.Post(mine[8].challUrl, "{}");
  for (int i = 0; i < 600 && again.status == 429; ++i) {
    usleep(50000);
    again = c.Post(mine[8].challUrl, "{}");
  }
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Status(AnswerChallenge(c, mine[8].challUrl)), "invalid");
  EXPECT_EQ(Status(AnswerChallenge(c, mine[0].challUrl)), "invalid");
}

}  // namespace
}  // namespace vantro::test

// ACME without external account binding, flooded: anyone who reaches the port
// may make accounts and orders, so each is bounded (per address, per hour,
// per account, in all), an account keeps only its key's defined members, a
// full order table takes room from the newest account rather than refusing
// everyone, and the memory a flood holds is a bounded, measured figure. The
// legitimate client is served during and after, and the flood changes
// nothing in the store but its own records.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <ctime>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

std::string ProblemType(const Response& r) { return JsonField(r.body, "['type']"); }

// Waits (bounded) until the wall clock shows another second: accounts are
// ordered by their creation second, and the tests need one strictly older.
void NextSecond() {
  const time_t start = std::time(nullptr);
  for (int i = 0; i < 300 && std::time(nullptr) == start; ++i) usleep(10000);
}

// The paths that changed, each outside the folders allowed to change.
std::string ChangesOutside(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after,
                           std::initializer_list<std::string> allowed) {
  std::string out;
  std::string changes = Changes(before, after);
  size_t at = 0;
  while (at < changes.size()) {
    size_t end = changes.find('\n', at);
    if (end == std::string::npos) end = changes.size();
    const std::string line = changes.substr(at, end - at);
    bool ok = false;
    for (const std::string& a : allowed) ok = ok || line.find(a) != std::string::npos;
    if (!ok && !line.empty()) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// A whole issuance by an account: order, http-01, finalize; the final status.
std::string Issue(const AcmeSetup& s, AcmeClient& c, const std::string& name) {
  Response order =
      c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":")" + name + "\"}]}");
  if (order.status != 201) return "new-order " + std::to_string(order.status) + " " + order.body;
  Response authz = c.Post(JsonField(order.body, "['authorizations'][0]"), "");
  const std::string token = JsonField(authz.body, "['challenges'][0]['token']");
  {
    Http01Responder responder(s.http01Port, token, token + "." + c.Thumbprint());
    Response chall = AnswerChallenge(c, JsonField(authz.body, "['challenges'][0]['url']"));
    if (JsonField(chall.body, "['status']") != "valid") return "challenge " + chall.body;
  }
  const std::string dir = MakeTempDir();
  Response done = c.Post(JsonField(order.body, "['finalize']"),
                         R"({"csr":")" + CsrFor(dir, "DNS:" + name) + "\"}");
  Shell("rm -rf '" + dir + "'");
  return JsonField(done.body, "['status']");
}

// One identifier list of `count` names of 252 bytes (the longest a DNS name
// gets, nearly), distinct by `tag`.
std::string LongNames(int tag, int count) {
  std::string list = "[";
  for (int i = 0; i < count; ++i) {
    std::string index = std::to_string(tag * 1000 + i);
    std::string label4 = index + std::string(47 - index.size(), 'x');
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                       std::string(63, 'c') + "." + label4 + ".example.test";
    list += std::string(i ? "," : "") + R"({"type":"dns","value":")" + name + "\"}";
  }
  return list + "]";
}

// A newAccount payload with an external account binding of the client's key
// under this kid and base64url MAC key (RFC 8555, 7.3.4), MACed by OpenSSL.
std::string BoundPayload(const AcmeSetup& s, const AcmeClient& c, const std::string& kid,
                         const std::string& hmacKey) {
  std::string b64 = hmacKey;
  for (char& ch : b64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (b64.size() % 4 != 0) b64 += '=';
  std::string key(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  key.resize(static_cast<size_t>(n) - (4 - hmacKey.size() % 4) % 4);  // less the padding
  const std::string prot =
      Base64Url(R"({"alg":"HS256","kid":")" + kid + R"(","url":")" + s.Url("new-account") + "\"}");
  const std::string body = Base64Url(c.Jwk());
  const std::string input = prot + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen);
  return R"({"termsOfServiceAgreed":true,"externalAccountBinding":{"protected":")" + prot +
         R"(","payload":")" + body + R"(","signature":")" +
         Base64Url(std::string(reinterpret_cast<char*>(mac), macLen)) + "\"}}";
}

TEST(HostileAcme, AccountFloodFromOneAddressIsBoundedAndKeysAreTrimmed) {
  AcmeSetup s = StartAcme();
  const auto before = Snapshot(s.server->store());
  // Each key carries 40 KB of members no key type defines.
  const std::string junk = ",\"pad\":\"" + std::string(40000, 'p') + "\"";
  std::vector<std::unique_ptr<AcmeClient>> flood;
  Response refused;
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<AcmeClient>(*s.server, "ES256");
    c->SetJwkExtra(junk);
    Response r = c->NewAccount();
    if (r.status != 201) {
      refused = r;
      break;
    }
    flood.push_back(std::move(c));
  }
  // Ten an hour from one address, then the RFC's rate-limit problem.
  EXPECT_EQ(flood.size(), 10u);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(ProblemType(refused), "urn:ietf:params:acme:error:rateLimited");
  EXPECT_FALSE(refused.Header("Retry-After").empty());
  EXPECT_FALSE(refused.Header("Replay-Nonce").empty());

  // What was stored is the key's defined members only: a small file, no pad.
  const std::string id = flood[0]->kid().substr(flood[0]->kid().rfind('/') + 1);
  const std::string record = ReadFile(s.server->store() + "/root/acme/accounts/" + id + ".json");
  EXPECT_LT(record.size(), 1024u) << record.size();
  EXPECT_EQ(record.find("pad"), std::string::npos);
  EXPECT_EQ(JsonField(record, "['jwk']"), JsonField(flood[0]->Jwk(), ""));
  // The account answers with that key, and it still signs for it.
  Response account = flood[0]->Post(flood[0]->kid(), "");
  EXPECT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(JsonField(account.body, "['key']"), JsonField(flood[0]->Jwk(), ""));

  // The flood changed nothing but its own account records.
  EXPECT_EQ(ChangesOutside(before, Snapshot(s.server->store()), {" root/acme/accounts"}), "");

  // Another address registers and obtains a certificate meanwhile.
  AcmeClient neighbour(*s.server, "EdDSA");
  neighbour.SetSource("127.0.0.2");
  ASSERT_EQ(neighbour.NewAccount().status, 201);
  EXPECT_EQ(Issue(s, neighbour, "neighbour.example.test"), "valid");
  // The flooding address stays refused, its existing accounts keep working.
  AcmeClient late(*s.server, "ES256");
  EXPECT_EQ(late.NewAccount().status, 429);
  EXPECT_EQ(Issue(s, *flood[1], "flood.example.test"), "valid");
}

TEST(HostileAcme, OrderFloodIsBoundedAndTakesRoomFromTheNewestAccount) {
  AcmeSetup s = StartAcme();
  // An account from before the flood.
  AcmeClient old(*s.server, "ES256");
  old.SetSource("127.0.0.3");
  ASSERT_EQ(old.NewAccount().status, 201);
  NextSecond();
  const auto before = Snapshot(s.server->store());
  const long rssBefore = ProcStatus(*s.server, "VmRSS");

  // Ten fresh accounts, each ordering 100 names of 252 bytes at a time until
  // refused: 1,000 authorizations each, the whole table's 10,000 together.
  std::vector<std::unique_ptr<AcmeClient>> flood;
  for (int a = 0; a < 10; ++a) {
    flood.push_back(std::make_unique<AcmeClient>(*s.server, "ES256"));
    ASSERT_EQ(flood.back()->NewAccount().status, 201);
  }
  int made = 0;
  for (int a = 0; a < 10; ++a) {
    SCOPED_TRACE(a);
    Response r;
    int mine = 0;
    for (int i = 0; i < 20; ++i) {
      r = flood[a]->Post(s.Url("new-order"),
                         R"({"identifiers":)" + LongNames(a * 20 + i, 100) + "}");
      if (r.status != 201) break;
      ++mine;
    }
    EXPECT_EQ(mine, 10);
    made += mine;
    // The flooding account is refused with the RFC's problem ...
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(ProblemType(r), "urn:ietf:params:acme:error:rateLimited");
  }
  EXPECT_EQ(made, 100);
  const long rssFlooded = ProcStatus(*s.server, "VmRSS");
  std::cout << "[ figure ] 10,000 authorizations of 252-byte names: VmRSS " << rssBefore
            << " KiB before, " << rssFlooded << " KiB after (+" << (rssFlooded - rssBefore) / 1024
            << " MiB)\n";
  EXPECT_LT(rssFlooded - rssBefore, 64 * 1024);

  // ... while the older account still orders: the newest flooding account's
  // newest order gives way.
  Response oldOrder = old.Post(s.Url("new-order"),
                               R"({"identifiers":[{"type":"dns","value":"old.example.test"}]})");
  EXPECT_EQ(oldOrder.status, 201) << oldOrder.body;
  // An account newer than the flood is refused: room is taken only from newer ones.
  NextSecond();
  AcmeClient newer(*s.server, "ES256");
  newer.SetSource("127.0.0.4");
  ASSERT_EQ(newer.NewAccount().status, 201);
  // (Its order needs more room than the older account's took.)
  Response newerOrder =
      newer.Post(s.Url("new-order"), R"({"identifiers":)" + LongNames(999, 100) + "}");
  EXPECT_EQ(newerOrder.status, 429) << newerOrder.body;
  EXPECT_EQ(ProblemType(newerOrder), "urn:ietf:params:acme:error:rateLimited");

  // The older account completes its issuance under the full table.
  EXPECT_EQ(Issue(s, old, "old2.example.test"), "valid");
  EXPECT_LT(ProcStatus(*s.server, "VmRSS") - rssBefore, 64 * 1024);
  // Nothing but accounts, orders and the older account's certificate changed.
  EXPECT_EQ(ChangesOutside(before, Snapshot(s.server->store()),
                           {" root/acme/accounts", " root/acme/orders", " root/acme/certs"}),
            "");
}

// The account cap is not for good: at 10,000 accounts a new one is refused
// while all of them are in use, and admitted once some have had no valid
// order for 30 days, which then give way (and only they).
TEST(HostileAcme, AccountCapGivesWayToIdleAccounts) {
  AcmeSetup s = StartAcme();
  const std::string dir = s.server->store() + "/root/acme/accounts/";
  Shell("mkdir -p '" + dir + "'");
  const long now = static_cast<long>(std::time(nullptr));
  const long monthAgo = now - 31 * 86400;
  // Distinct keys (the records are read, not their curves checked).
  auto record = [](int i, long createdAt, long lastValidOrder) {
    char x[44];
    std::snprintf(x, sizeof x, "%043d", i);
    std::string text = R"({"jwk":{"crv":"P-256","kty":"EC","x":")" + std::string(x) +
                       R"(","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},"status":"valid",)" +
                       R"("contact":[],"createdAt":)" + std::to_string(createdAt);
    if (lastValidOrder != 0) text += R"(,"lastValidOrder":)" + std::to_string(lastValidOrder);
    return text + "}\n";
  };
  auto name = [&](int i) { return dir + "seeded" + std::to_string(i) + ".json"; };
  // Half made long ago but ordering lately, half made lately: all in use.
  for (int i = 0; i < 10000; ++i) {
    WriteFile(name(i), i < 5000 ? record(i, monthAgo, now - 86400) : record(i, now, 0));
  }
  auto full = RestartInPlace(s);
  AcmeClient c(*s.server, "ES256");
  Response refused = c.NewAccount();
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(ProblemType(refused), "urn:ietf:params:acme:error:rateLimited");
  // A refused account spends no external account binding key.
  Response eab = Fetch(s.server->base() + "/api/acme/eab", {.method = "POST", .sendBody = true});
  ASSERT_EQ(eab.status, 200) << eab.body;
  const std::string kid = JsonField(eab.body, "['kid']");
  const std::string eabRecord = s.server->store() + "/root/acme/eab/" + kid + ".json";
  const std::string unspent = ReadFile(eabRecord);
  AcmeClient bound(*s.server, "ES256");
  const std::string payload = BoundPayload(s, bound, kid, JsonField(eab.body, "['hmacKey']"));
  EXPECT_EQ(bound.Post(s.Url("new-account"), payload).status, 429);
  EXPECT_EQ(ReadFile(eabRecord), unspent);

  // 101 of them idle for a month: they give way, the others stay.
  for (int i = 9899; i < 10000; ++i) WriteFile(name(i), record(i, monthAgo, 0));
  full.reset();  // stops it; the store stays
  auto purged = RestartInPlace(s);
  Response created = c.NewAccount();
  EXPECT_EQ(created.status, 201) << created.body;
  // The bound key, once there is room, makes its account and is spent then.
  Response boundCreated = bound.Post(s.Url("new-account"), payload);
  EXPECT_EQ(boundCreated.status, 201) << boundCreated.body;
  EXPECT_NE(ReadFile(eabRecord).find("\"account\""), std::string::npos);
  int left = 0, idleLeft = 0;
  for (int i = 0; i < 10000; ++i) {
    if (!Exists(name(i))) continue;
    ++left;
    idleLeft += i >= 9899;
  }
  EXPECT_EQ(left, 9899);
  EXPECT_EQ(idleLeft, 0);
  EXPECT_EQ(c.Post(c.kid(), "").status, 200);
}

}  // namespace
}  // namespace vantro::test

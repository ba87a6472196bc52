// ACME's edges judged at the wire, with a JWS client whose keys and signatures
// are OpenSSL's: nonces, URLs, account keys of every algorithm, identifiers,
// CSR checks, order states, the locked intermediate and a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

std::string ProblemType(const Response& r) { return JsonField(r.body, "['type']"); }

// An order for these identifiers with every authorization validated through
// a local http-01 responder; returns the order URL.
std::string ReadyOrder(const AcmeSetup& s, AcmeClient& c, const std::string& identifiers) {
  Response order = c.Post(s.Url("new-order"), R"({"identifiers":)" + identifiers + "}");
  EXPECT_EQ(order.status, 201) << order.body;
  EXPECT_EQ(JsonField(order.body, "['status']"), "pending");
  const int count = std::stoi(JsonField(order.body, "['authorizations'].__len__()"));
  for (int i = 0; i < count; ++i) {
    const std::string authzUrl =
        JsonField(order.body, "['authorizations'][" + std::to_string(i) + "]");
    Response authz = c.Post(authzUrl, "");
    EXPECT_EQ(authz.status, 200) << authz.body;
    EXPECT_EQ(authz.Header("Retry-After"), "1");
    const std::string token = JsonField(authz.body, "['challenges'][0]['token']");
    const std::string challUrl = JsonField(authz.body, "['challenges'][0]['url']");
    EXPECT_EQ(JsonField(authz.body, "['challenges'][0]['type']"), "http-01");
    Http01Responder responder(s.http01Port, token, token + "." + c.Thumbprint());
    Response chall = AnswerChallenge(c, challUrl);
    EXPECT_EQ(chall.status, 200) << chall.body;
    EXPECT_EQ(JsonField(chall.body, "['status']"), "valid") << chall.body;
    EXPECT_NE(chall.Header("Link").find("<" + authzUrl + ">;rel=\"up\""), std::string::npos)
        << chall.Header("Link");
  }
  return order.Header("Location");
}

TEST(AcmeProtocol, DirectoryAndNonces) {
  // URLs come from a Host only when the server is known by it.
  AcmeSetup s = StartAcme("ALLOWED_HOSTS=ca.home.arpa\n");
  Response dir = Fetch(s.Directory(), {.headers = {"Host: ca.home.arpa:8443"}});
  ASSERT_EQ(dir.status, 200);
  EXPECT_EQ(JsonField(dir.body, "['newOrder']"), "https://ca.home.arpa:8443/acme/new-order");
  EXPECT_EQ(dir.Header("Content-Type"), "application/json");

  Response head = Fetch(s.Url("new-nonce"), {.method = "HEAD"});
  Response get = Fetch(s.Url("new-nonce"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(get.status, 204);
  for (const Response* r : {&head, &get}) {
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("Replay-Nonce").size(), 22u);
    EXPECT_NE(r->Header("Link").find("rel=\"index\""), std::string::npos);
  }
  EXPECT_NE(head.Header("Replay-Nonce"), get.Header("Replay-Nonce"));

  auto withPublicUrl = StartAcme("PUBLIC_URL=https://acme.example.test/\n");
  Response pub = Fetch(withPublicUrl.Directory());
  EXPECT_EQ(JsonField(pub.body, "['newNonce']"), "https://acme.example.test/acme/new-nonce");
}

TEST(AcmeProtocol, AccountKeysOfEveryAlgorithmAndReplayedNonces) {
  AcmeSetup s = StartAcme();
  for (const char* alg : {"ES256", "ES384", "RS256", "EdDSA"}) {
    SCOPED_TRACE(alg);
    AcmeClient c(*s.server, alg);
    // onlyReturnExisting before the account exists.
    Response none = c.Post(s.Url("new-account"), R"({"onlyReturnExisting":true})");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(ProblemType(none), "urn:ietf:params:acme:error:accountDoesNotExist");
    EXPECT_EQ(none.Header("Content-Type"), "application/problem+json");

    Response created =
        c.Post(s.Url("new-account"),
               R"({"termsOfServiceAgreed":true,"contact":["mailto:a@example.test"]})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string location = created.Header("Location");
    EXPECT_TRUE(location.starts_with(s.Url("acct/"))) << location;
    EXPECT_EQ(JsonField(created.body, "['contact'][0]"), "mailto:a@example.test");

    // The same key again finds the same account.
    Response again = c.Post(s.Url("new-account"), R"({"onlyReturnExisting":true})");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.Header("Location"), location);

    // A nonce works once; the refusal carries a fresh one.
    c.NewAccount();
    const std::string nonce = c.Nonce();
    EXPECT_EQ(c.Post(location, "", nonce).status, 200);
    Response replay = c.Post(location, "", nonce);
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(ProblemType(replay), "urn:ietf:params:acme:error:badNonce");
    EXPECT_FALSE(replay.Header("Replay-Nonce").empty());
    EXPECT_NE(replay.Header("Replay-Nonce"), nonce);
    EXPECT_EQ(c.Post(location, "", replay.Header("Replay-Nonce")).status, 200);
    Response invented = c.Post(location, "", "AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(ProblemType(invented), "urn:ietf:params:acme:error:badNonce");
  }
}

TEST(AcmeProtocol, KeyChangeMovesTheAccountToTheNewKey) {
  AcmeSetup s = StartAcme();
  AcmeClient oldKey(*s.server, "ES256"), newKey(*s.server, "EdDSA"), taken(*s.server, "RS256");
  ASSERT_EQ(oldKey.NewAccount().status, 201);
  ASSERT_EQ(taken.NewAccount().status, 201);
  const std::string url = s.Url("key-change");
  auto inner = [&](AcmeClient& key, const std::string& account) {
    return key.InnerJws(url, R"({"account":")" + account + R"(","oldKey":)" + oldKey.Jwk() + "}");
  };
  // The new key belongs to another account already.
  EXPECT_EQ(oldKey.Post(url, inner(taken, oldKey.kid())).status, 409);
  // The inner payload names another account.
  EXPECT_EQ(oldKey.Post(url, inner(newKey, taken.kid())).status, 400);

  Response changed = oldKey.Post(url, inner(newKey, oldKey.kid()));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(JsonField(changed.body, "['key']['kty']"), "OKP");
  Response refused = oldKey.Post(oldKey.kid(), "");
  // The old key no longer fits the account (here even its algorithm differs).
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(ProblemType(refused), "urn:ietf:params:acme:error:badSignatureAlgorithm");
  newKey.SetKid(oldKey.kid());
  EXPECT_EQ(newKey.Post(oldKey.kid(), "").status, 200);
  Response found = newKey.Post(s.Url("new-account"), R"({"onlyReturnExisting":true})");
  EXPECT_EQ(found.Header("Location"), oldKey.kid());
  EXPECT_EQ(ProblemType(oldKey.Post(s.Url("new-account"), R"({"onlyReturnExisting":true})")),
            "urn:ietf:params:acme:error:accountDoesNotExist");
}

TEST(AcmeProtocol, RefusesForeignUrlsBadRequestsAndForeignNames) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);

  // The JWS names another resource than the one posted to.
  Response moved =
      c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":"a.example.test"}]})", "",
             s.Url("new-account"));
  EXPECT_EQ(moved.status, 401);
  EXPECT_EQ(ProblemType(moved), "urn:ietf:params:acme:error:unauthorized");

  struct Case {
    const char* name;
    const char* identifiers;
    const char* type;
  };
  const Case cases[] = {
      {"outside the allowed domains", R"([{"type":"dns","value":"www.example.com"}])",
       "rejectedIdentifier"},
      {"suffix without a dot", R"([{"type":"dns","value":"badexample.test"}])",
       "rejectedIdentifier"},
      {"wildcard outside the domains", R"([{"type":"dns","value":"*.example.com"}])",
       "rejectedIdentifier"},
      {"wildcard of a wildcard", R"([{"type":"dns","value":"*.*.example.test"}])",
       "rejectedIdentifier"},
      {"public address", R"([{"type":"ip","value":"8.8.8.8"}])", "rejectedIdentifier"},
      {"not an address", R"([{"type":"ip","value":"10.0.0.300"}])", "malformed"},
      {"unknown type", R"([{"type":"email","value":"a@example.test"}])", "unsupportedIdentifier"},
      {"no identifiers", "[]", "malformed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Response r =
        c.Post(s.Url("new-order"), std::string(R"({"identifiers":)") + k.identifiers + "}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ProblemType(r), std::string("urn:ietf:params:acme:error:") + k.type) << r.body;
  }

  // Without the JOSE content type, and with a body that is no JWS.
  Response plain = Fetch(s.Url("new-order"), {.method = "POST",
                                              .body = "{}",
                                              .sendBody = true,
                                              .headers = {"Content-Type: application/json"}});
  EXPECT_EQ(plain.status, 415);
  Response garbage =
      Fetch(s.Url("new-order"), {.method = "POST",
                                 .body = "{\"protected\":1}",
                                 .sendBody = true,
                                 .headers = {"Content-Type: application/jose+json"}});
  EXPECT_EQ(ProblemType(garbage), "urn:ietf:params:acme:error:malformed");
  EXPECT_FALSE(garbage.Header("Replay-Nonce").empty());
}

TEST(AcmeProtocol, OrderLifecycleWithCsrChecks) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  const std::string dir = MakeTempDir();

  // Finalizing before the authorizations are valid.
  Response early = c.Post(s.Url("new-order"),
                          R"({"identifiers":[{"type":"dns","value":"early.example.test"}]})");
  Response notReady = c.Post(JsonField(early.body, "['finalize']"),
                             R"({"csr":")" + CsrFor(dir, "DNS:early.example.test") + "\"}");
  EXPECT_EQ(notReady.status, 403);
  EXPECT_EQ(ProblemType(notReady), "urn:ietf:params:acme:error:orderNotReady");

  // A failed validation makes the authorization and the order invalid.
  Response failing =
      c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":"bad.example.test"}]})");
  Response failingAuthz = c.Post(JsonField(failing.body, "['authorizations'][0]"), "");
  {
    Http01Responder wrong(s.http01Port, JsonField(failingAuthz.body, "['challenges'][0]['token']"),
                          "nope");
    Response chall = AnswerChallenge(c, JsonField(failingAuthz.body, "['challenges'][0]['url']"));
    EXPECT_EQ(JsonField(chall.body, "['status']"), "invalid") << chall.body;
    EXPECT_EQ(JsonField(chall.body, "['error']['type']"),
              "urn:ietf:params:acme:error:unauthorized");
  }
  EXPECT_EQ(JsonField(c.Post(failing.Header("Location"), "").body, "['status']"), "invalid");

  // A deactivated authorization ends its order too, and cannot be deactivated twice.
  Response dropped =
      c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":"gone.example.test"}]})");
  const std::string droppedAuthz = JsonField(dropped.body, "['authorizations'][0]");
  Response deactivated = c.Post(droppedAuthz, R"({"status":"deactivated"})");
  EXPECT_EQ(JsonField(deactivated.body, "['status']"), "deactivated") << deactivated.body;
  EXPECT_EQ(c.Post(droppedAuthz, R"({"status":"deactivated"})").status, 400);
  EXPECT_EQ(JsonField(c.Post(dropped.Header("Location"), "").body, "['status']"), "invalid");

  const std::string orderUrl = ReadyOrder(
      s, c, R"([{"type":"dns","value":"Web.Example.Test"},{"type":"ip","value":"192.168.1.20"}])");
  Response order = c.Post(orderUrl, "");
  ASSERT_EQ(JsonField(order.body, "['status']"), "ready") << order.body;
  const std::string finalize = JsonField(order.body, "['finalize']");

  // Names that differ from the order's, either way, are refused; the order stays ready.
  for (const char* san : {"DNS:web.example.test,DNS:other.example.test,IP:192.168.1.20",
                          "DNS:web.example.test", "DNS:web.example.test,IP:192.168.1.21"}) {
    SCOPED_TRACE(san);
    Response bad = c.Post(finalize, R"({"csr":")" + CsrFor(dir, san) + "\"}");
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(ProblemType(bad), "urn:ietf:params:acme:error:badCSR");
  }
  Response broken = c.Post(finalize, R"({"csr":"MIIBAAAA"})");
  EXPECT_EQ(ProblemType(broken), "urn:ietf:params:acme:error:badCSR");

  // Another account sees nothing of this order.
  AcmeClient other(*s.server, "EdDSA");
  ASSERT_EQ(other.NewAccount().status, 201);
  EXPECT_EQ(other.Post(orderUrl, "").status, 403);

  Response done =
      c.Post(finalize, R"({"csr":")" + CsrFor(dir, "DNS:web.example.test,IP:192.168.1.20") + "\"}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(JsonField(done.body, "['status']"), "valid");
  Response chain = c.Post(JsonField(done.body, "['certificate']"), "");
  ASSERT_EQ(chain.status, 200) << chain.body;
  EXPECT_EQ(chain.Header("Content-Type"), "application/pem-certificate-chain");
  WriteFile(dir + "/chain.pem", chain.body);
  std::string out;
  EXPECT_EQ(Shell("openssl verify -CAfile '" + s.RootCert() + "' -untrusted '" + dir +
                      "/chain.pem' '" + dir + "/chain.pem'",
                  &out),
            0)
      << out;
  std::string text =
      OpenSSL("x509 -in '" + dir + "/chain.pem' -noout -ext subjectAltName,basicConstraints");
  EXPECT_NE(text.find("DNS:web.example.test, IP Address:192.168.1.20"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;

  // The account lists its orders; renewal information (RFC 9773) suggests
  // the last third of the lifetime, and the past once the certificate is revoked.
  Response orders = c.Post(c.kid() + "/orders", "");
  ASSERT_EQ(orders.status, 200) << orders.body;
  EXPECT_NE(orders.body.find(orderUrl), std::string::npos) << orders.body;
  EXPECT_EQ(other.Post(c.kid() + "/orders", "").status, 403);
  std::string keyId =
      OpenSSL("x509 -in '" + dir + "/chain.pem' -noout -ext authorityKeyIdentifier");
  std::string serial = OpenSSL("x509 -in '" + dir + "/chain.pem' -noout -serial");
  std::string certId;
  Shell(
      "/usr/bin/python3 -c 'import base64,sys; b=lambda h: "
      "base64.urlsafe_b64encode(bytes.fromhex(h)).rstrip(b\"=\").decode();"
      " k=sys.argv[1].split()[-1].replace(\":\",\"\"); s=sys.argv[2].strip().split(\"=\")[1];"
      " s=(\"0\"+s if len(s)%2 else s); s=(\"00\"+s if int(s[0],16)>=8 else s); "
      "print(b(k)+\".\"+b(s), end=\"\")' '" +
          keyId + "' '" + serial + "'",
      &certId);
  Response info = Fetch(s.Url("renewal-info/" + certId));
  ASSERT_EQ(info.status, 200) << certId << " " << info.body;
  const time_t notAfter =
      ParseOpenSSLTime(OpenSSL("x509 -in '" + dir + "/chain.pem' -noout -enddate"));
  const std::string start = JsonField(info.body, "['suggestedWindow']['start']");
  {
    // start = notAfter - 30 days for the default 90 days, to the second.
    char expected[32];
    const time_t t = notAfter - (90 * 86400 + 60) / 3;
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    EXPECT_EQ(start, expected) << info.body;
  }
  EXPECT_EQ(Fetch(s.Url("renewal-info/AAAA.AAAA")).status, 404);

  // Revocation: not by a stranger, then with the certificate's own key; twice
  // is refused.
  std::string leafDer;
  Shell("openssl x509 -in '" + dir +
            "/chain.pem' -outform DER | base64 -w0 | tr '+/' '-_' | tr -d '='",
        &leafDer);
  const std::string revokeBody = R"({"certificate":")" + leafDer + R"(","reason":1})";
  Response stranger = other.Post(s.Url("revoke-cert"), revokeBody);
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  Response badReason =
      c.Post(s.Url("revoke-cert"), R"({"certificate":")" + leafDer + R"(","reason":7})");
  EXPECT_EQ(ProblemType(badReason), "urn:ietf:params:acme:error:badRevocationReason");
  AcmeClient certKey(*s.server, "ES256", dir + "/csr.key");
  Response revoked = certKey.Post(s.Url("revoke-cert"), revokeBody);
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  Response twice = c.Post(s.Url("revoke-cert"), revokeBody);
  EXPECT_EQ(ProblemType(twice), "urn:ietf:params:acme:error:alreadyRevoked");
  Response renewNow = Fetch(s.Url("renewal-info/" + certId));
  char now[32];
  const time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  EXPECT_LE(JsonField(renewNow.body, "['suggestedWindow']['end']"), std::string(now))
      << renewNow.body;

  // The audit log shows what the clients did: each finalize that reached
  // issuance (the refused CSRs too) and each revocation attempt on a
  // certificate of ours, with its names, the ordering account and the serial
  // in decimal, read by python from the log's JSON lines.
  std::string audit;
  Shell(
      "python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n e=json.loads(l)\n"
      " if e[\"action\"] in (\"acme.issue\",\"acme.revokecert\"):"
      " print(e[\"action\"],e[\"result\"],e[\"status\"],e[\"serial\"],e[\"name\"])' '" +
          s.server->store() + "/root/audit.log'",
      &audit);
  std::string decimal;
  Shell("python3 -c 'import sys; print(int(sys.argv[1].strip().split(\"=\")[1], 16), end=\"\")' '" +
            serial + "'",
        &decimal);
  const std::string who =
      " web.example.test 192.168.1.20 (account " + c.kid().substr(c.kid().rfind('/') + 1) + ")\n";
  EXPECT_EQ(audit, "acme.issue failure 400 " + who + "acme.issue failure 400 " + who +
                       "acme.issue failure 400 " + who + "acme.issue failure 400 " + who +
                       "acme.issue success 200 " + decimal + who + "acme.revokecert failure 403 " +
                       decimal + who + "acme.revokecert success 200 " + decimal + who +
                       "acme.revokecert failure 400 " + decimal + who);
  Shell("rm -rf '" + dir + "'");
}

// What an http-01 answer must look like: exactly the key authorization
// (trailing white space allowed), status 200, within the size cap; a peer
// that keeps the connection open is read up to its Content-Length.
TEST(AcmeProtocol, Http01AnswersJudged) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  struct Case {
    const char* name;
    std::string suffix;  // appended to the key authorization ("!" replaces it)
    bool keepOpen;
    const char* status;
  };
  const Case cases[] = {
      {"exact, connection kept open", "", true, "valid"},
      {"trailing newline", "\r\n", false, "valid"},
      {"another answer", "!", false, "invalid"},
      {"larger than the cap", std::string(20000, 'x'), false, "invalid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Response order =
        c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":"h.example.test"}]})");
    Response authz = c.Post(JsonField(order.body, "['authorizations'][0]"), "");
    const std::string token = JsonField(authz.body, "['challenges'][0]['token']");
    const std::string keyAuth = token + "." + c.Thumbprint();
    Http01Responder responder(s.http01Port, token, k.suffix == "!" ? "wrong" : keyAuth + k.suffix,
                              k.keepOpen);
    Response chall = AnswerChallenge(c, JsonField(authz.body, "['challenges'][0]['url']"));
    EXPECT_EQ(JsonField(chall.body, "['status']"), k.status) << chall.body;
  }
}

// tls-alpn-01 judged against openssl s_server with certificates openssl
// makes: only the exact name with the critical acmeIdentifier digest passes.
TEST(AcmeProtocol, TlsAlpn01CertificatesJudged) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  const std::string dir = MakeTempDir();
  struct Case {
    const char* name;
    std::string san;
    const char* critical;  // "critical," or ""; nullptr leaves the extension out
    bool wrongDigest;
    const char* status;
  };
  const Case cases[] = {
      {"exact", "DNS:t.example.test", "critical,", false, "valid"},
      {"no acmeIdentifier", "DNS:t.example.test", nullptr, false, "invalid"},
      {"not critical", "DNS:t.example.test", "", false, "invalid"},
      {"another digest", "DNS:t.example.test", "critical,", true, "invalid"},
      {"a second name", "DNS:t.example.test,DNS:u.example.test", "critical,", false, "invalid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Response order =
        c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":"t.example.test"}]})");
    Response authz = c.Post(JsonField(order.body, "['authorizations'][0]"), "");
    const std::string token = JsonField(authz.body, "['challenges'][1]['token']");
    ASSERT_EQ(JsonField(authz.body, "['challenges'][1]['type']"), "tls-alpn-01");
    std::string digest;
    Shell(
        "printf %s '" + token + "." + c.Thumbprint() + (k.wrongDigest ? "x" : "") +
            "' | openssl dgst -sha256 -hex | sed 's/.*= //' | tr -d '\\n' | sed 's/../&:/g;s/:$//'",
        &digest);
    std::string ext = k.critical == nullptr ? ""
                                            : std::string(" -addext '1.3.6.1.5.5.7.1.31=") +
                                                  k.critical + "DER:04:20:" + digest + "'";
    std::string out;
    ASSERT_EQ(Shell("cd '" + dir +
                        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                        "-keyout k.pem -out c.pem -days 1 -subj /CN=acme -addext 'subjectAltName=" +
                        k.san + "'" + ext,
                    &out),
              0)
        << out;
    std::string pid;
    Shell(
        "cd '" + dir +
            "' && (timeout 30 openssl s_server -accept 127.0.0.1:" + std::to_string(s.tlsAlpnPort) +
            " -cert c.pem -key k.pem -alpn acme-tls/1 -naccept 2 -quiet >/dev/null 2>&1 & echo $!)",
        &pid);
    // Ready once it accepts; that probe is the first of its two connections.
    for (int i = 0; i < 100; ++i) {
      int probe = ConnectLoopback(s.tlsAlpnPort);
      if (probe >= 0) {
        ::close(probe);
        break;
      }
      usleep(20000);
    }
    Response chall = AnswerChallenge(c, JsonField(authz.body, "['challenges'][1]['url']"));
    EXPECT_EQ(JsonField(chall.body, "['status']"), k.status) << chall.body;
    Shell("kill " + pid + " 2>/dev/null");
  }
  Shell("rm -rf '" + dir + "'");
}

TEST(AcmeProtocol, LockedAfterRestartUntilKeyPasswordFileAccountsSurvive) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  const std::string accountId = c.kid().substr(c.kid().rfind('/') + 1);
  Response pending =
      c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":"r.example.test"}]})");
  const std::string orderPath = pending.Header("Location").substr(s.server->base().size());

  // A wrong root password enables nothing.
  Response wrong = Fetch(s.server->base() + "/api/acme/enable",
                         {.method = "POST",
                          .body = R"({"password":"nope","domains":["example.test"]})",
                          .sendBody = true});
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  s.server->Kill();

  {
    auto locked = RestartOver(s, "");
    Response dir = Fetch(locked->base() + "/acme/directory");
    EXPECT_EQ(dir.status, 503);
    EXPECT_EQ(dir.Header("Content-Type"), "application/problem+json");
    EXPECT_NE(JsonField(dir.body, "['detail']").find("locked"), std::string::npos) << dir.body;
    // A login with the root password unlocks it.
    Response login = Fetch(locked->base() + "/api/login",
                           {.method = "POST",
                            .body = std::string(R"({"password":")") + kRootPassword + "\"}",
                            .sendBody = true});
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(Fetch(locked->base() + "/acme/directory").status, 200);
  }
  s.server->Kill();
  {
    auto locked = RestartOver(s, "");
    EXPECT_EQ(Fetch(locked->base() + "/acme/directory").status, 503);
    // So does enabling again with the same domains, which keeps the intermediate.
    const std::string before = ReadFile(s.Intermediate());
    Response unlock = Fetch(locked->base() + "/api/acme/enable",
                            {.method = "POST",
                             .body = std::string(R"({"password":")") + kRootPassword +
                                     R"(","domains":["home.arpa","example.test"]})",
                             .sendBody = true});
    EXPECT_EQ(unlock.status, 200) << unlock.body;
    EXPECT_EQ(JsonField(unlock.body, "['created']"), "false");
    EXPECT_EQ(JsonField(unlock.body, "['keyPassword']"), s.keyPassword);
    EXPECT_EQ(ReadFile(s.Intermediate()), before);
    EXPECT_EQ(Fetch(locked->base() + "/acme/directory").status, 200);
  }

  WriteFile(s.server->dir() + "/acme.pass", s.keyPassword + "\n");
  auto unattended = RestartOver(s, "ACME_KEY_PASSWORD_FILE=" + s.server->dir() + "/acme.pass\n");
  c.MoveTo(*unattended);
  // The account is still there, found by its key and by its URL ...
  Response existing =
      c.Post(unattended->base() + "/acme/new-account", R"({"onlyReturnExisting":true})");
  EXPECT_EQ(existing.status, 200) << existing.body;
  EXPECT_EQ(existing.Header("Location"), unattended->base() + "/acme/acct/" + accountId);
  EXPECT_EQ(c.Post(c.kid(), "").status, 200);
  // ... so is the pending order (it is kept in the store until it expires),
  // and ordering again works too.
  Response kept = c.Post(unattended->base() + orderPath, "");
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(JsonField(kept.body, "['status']"), "pending");
  Response reorder = c.Post(unattended->base() + "/acme/new-order",
                            R"({"identifiers":[{"type":"dns","value":"r.example.test"}]})");
  EXPECT_EQ(reorder.status, 201) << reorder.body;
}

// A restart in the middle of an order: the order, its authorizations and
// their challenges answer byte for byte as before (the base URL aside), a
// validation cut short by the restart is run again, and the order completes
// without ordering again. Expired records are purged when read.
TEST(AcmeProtocol, OrdersAuthorizationsAndChallengesSurviveARestart) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  Response order = c.Post(
      s.Url("new-order"),
      R"({"identifiers":[{"type":"dns","value":"one.example.test"},{"type":"dns","value":"two.example.test"},{"type":"dns","value":"three.example.test"}]})");
  ASSERT_EQ(order.status, 201) << order.body;
  const std::string orderUrl = order.Header("Location");
  std::vector<std::string> authzUrls, challUrls, tokens;
  for (int i = 0; i < 3; ++i) {
    authzUrls.push_back(JsonField(order.body, "['authorizations'][" + std::to_string(i) + "]"));
    Response authz = c.Post(authzUrls.back(), "");
    challUrls.push_back(JsonField(authz.body, "['challenges'][0]['url']"));
    tokens.push_back(JsonField(authz.body, "['challenges'][0]['token']"));
  }
  // The first authorization valid, the second's validation running (its
  // peer holds the answer), the third untouched.
  {
    Http01Responder good(s.http01Port, tokens[0], tokens[0] + "." + c.Thumbprint());
    ASSERT_EQ(JsonField(AnswerChallenge(c, challUrls[0]).body, "['status']"), "valid");
  }
  auto held = std::make_unique<Http01Responder>(s.http01Port, tokens[1],
                                                tokens[1] + "." + c.Thumbprint(), false, true);
  Response processing = c.Post(challUrls[1], "{}");
  ASSERT_EQ(JsonField(processing.body, "['status']"), "processing") << processing.body;

  auto answers = [&] {
    std::vector<std::string> out;
    for (const std::string& url :
         {orderUrl, authzUrls[0], authzUrls[2], challUrls[0], challUrls[2]})
      out.push_back(c.Post(url, "").body);
    return out;
  };
  const std::vector<std::string> before = answers();
  auto restarted = RestartInPlace(s);
  EXPECT_EQ(answers(), before);
  EXPECT_EQ(JsonField(c.Post(authzUrls[1], "").body, "['status']"), "pending");

  // The validation cut short is run again once the peer answers.
  held->Release();
  Response resumed;
  for (int i = 0; i < 1200; ++i) {
    resumed = c.Post(challUrls[1], "");
    if (JsonField(resumed.body, "['status']") != "processing") break;
    usleep(50000);
  }
  EXPECT_EQ(JsonField(resumed.body, "['status']"), "valid") << resumed.body;
  held.reset();
  {
    Http01Responder good(s.http01Port, tokens[2], tokens[2] + "." + c.Thumbprint());
    ASSERT_EQ(JsonField(AnswerChallenge(c, challUrls[2]).body, "['status']"), "valid");
  }
  const std::string dir = MakeTempDir();
  Response done = c.Post(
      JsonField(order.body, "['finalize']"),
      R"({"csr":")" +
          CsrFor(dir, "DNS:one.example.test,DNS:two.example.test,DNS:three.example.test") + "\"}");
  EXPECT_EQ(JsonField(done.body, "['status']"), "valid") << done.body;
  Shell("rm -rf '" + dir + "'");
  // One order in the store: nothing was ordered again.
  std::string listing;
  Shell("ls '" + s.server->store() + "/root/acme/orders'", &listing);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
}

// Under a root with name constraints the intermediate's subtrees must lie within
// the root's, or every leaf's chain fails to verify; the refusal comes before
// any key is made or any file written.
TEST(AcmeProtocol, EnableStaysWithinTheRootsNameConstraints) {
  Server server;
  Response root =
      Post(server, "/api/certs/root",
           std::string(R"({"CommonName":"Constrained Root","ValidityYears":10,)") +
               R"("PermittedDNSDomains":["corp.test"],"KeyPassword":")" + kRootPassword + "\"}");
  ASSERT_EQ(root.status, 200) << root.body;
  auto enable = [&](const std::string& domains) {
    return Post(
        server, "/api/acme/enable",
        std::string(R"({"password":")") + kRootPassword + R"(","domains":)" + domains + "}");
  };
  auto listing = [&] {
    std::string out;
    Shell("ls -AR '" + server.store() + "/root'", &out);
    return out;
  };
  const std::string before = listing();
  struct Case {
    const char* domains;
    const char* refused;  // the name the answer must quote
  } cases[] = {
      {R"(["corp.test","other.test"])", "\"other.test\""},
      {R"(["test"])", "\"test\""},  // wider than the root's subtree
      {R"(["notcorp.test"])", "\"notcorp.test\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domains);
    Response r = enable(c.domains);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.refused), std::string::npos) << r.body;
    EXPECT_FALSE(Exists(server.store() + "/root/acme"));
    EXPECT_EQ(listing(), before);
  }

  Response inside = enable(R"(["corp.test","lab.corp.test"])");
  ASSERT_EQ(inside.status, 200) << inside.body;
  const std::string dir = server.dir();
  WriteFile(dir + "/intermediate.pem", JsonField(inside.body, "['intermediate']"));
  EXPECT_EQ(
      OpenSSL("verify -CAfile " + server.store() + "/root/root.crt " + dir + "/intermediate.pem"),
      dir + "/intermediate.pem: OK\n");
  // TLS servers only: a leaked online key cannot sign what mail or code-signing
  // verifiers would take.
  EXPECT_EQ(OpenSSL("x509 -noout -ext extendedKeyUsage -in " + dir + "/intermediate.pem"),
            "X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n");
}

}  // namespace
}  // namespace vantro::test

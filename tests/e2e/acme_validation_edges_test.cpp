// http-01 as real peers answer it: chunked bodies, redirects (to https too,
// never to another port), malformed answers that must end as "invalid" with
// a reason and one log line; the ACME intermediate's CRL over plain HTTP as
// every leaf names it; and URLs never built from a Host the server does not
// know.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

std::string Status(const Response& r) { return JsonField(r.body, "['status']"); }

int ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer on 127.0.0.1:port that answers each request head with the bytes
// `answer` makes of it, and keeps every connection open afterwards (so only
// the answer's own framing can end it). It records the heads it was sent.
class ScriptedPeer {
 public:
  using Script = std::function<std::string(const std::string& head)>;
  ScriptedPeer(int port, Script answer) : fd_(ListenLoopback(port)) {
    if (fd_ < 0) throw std::runtime_error("scripted peer cannot listen");
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
          pollfd in{c, POLLIN, 0};
          if (::poll(&in, 1, 2000) != 1) break;
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          heads_.push_back(head);
        }
        SendAll(c, answer(head));
        open_.push_back(c);
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  int fd_;
  std::vector<int> open_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The request line's target ("GET /x HTTP/1.1" → "/x").
std::string TargetOf(const std::string& head) {
  const size_t sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}
std::string HostOf(const std::string& head) {
  const size_t at = head.find("\r\nHost: ");
  return at == std::string::npos ? "" : head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
}

struct OneName {
  std::string orderUrl, challUrl, token;
};
OneName Order(const AcmeSetup& s, AcmeClient& c, const std::string& name) {
  Response order =
      c.Post(s.Url("new-order"), R"({"identifiers":[{"type":"dns","value":")" + name + "\"}]}");
  EXPECT_EQ(order.status, 201) << order.body;
  Response authz = c.Post(JsonField(order.body, "['authorizations'][0]"), "");
  EXPECT_EQ(JsonField(authz.body, "['challenges'][0]['type']"), "http-01");
  return {order.Header("Location"), JsonField(authz.body, "['challenges'][0]['url']"),
          JsonField(authz.body, "['challenges'][0]['token']")};
}

std::string Chunked(const std::string& body, size_t piece, const std::string& ext = "") {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string part = body.substr(i, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += size + ext + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n";
}

// Node's http module and streaming servers frame the answer in chunks; the
// peer keeps its connection open, so only the last chunk can end the read.
TEST(AcmeValidationEdges, ChunkedAnswersAreRead) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& keyAuth)> answer;
    std::string status, detail;
  };
  const Case cases[] = {
      {"one chunk", [&](const std::string& k) { return head + Chunked(k, 4096) + "\r\n"; }, "valid",
       ""},
      {"seven-byte chunks with extensions and a trailer",
       [&](const std::string& k) { return head + Chunked(k, 7, ";x=y") + "X-T: 1\r\n\r\n"; },
       "valid", ""},
      {"a size that is not hex",
       [&](const std::string& k) { return head + "zz\r\n" + k + "\r\n0\r\n\r\n"; }, "invalid",
       "the challenge answer has a malformed chunk"},
      {"chunks beyond the size limit",
       [&](const std::string&) { return head + Chunked(std::string(9000, 'x'), 1000); }, "invalid",
       "the challenge answer is too large"},
  };
  int n = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    OneName o = Order(s, c, "chunked" + std::to_string(n++) + ".example.test");
    const std::string keyAuth = o.token + "." + c.Thumbprint();
    ScriptedPeer peer(s.http01Port, [&](const std::string&) { return each.answer(keyAuth); });
    Response done = AnswerChallenge(c, o.challUrl);
    EXPECT_EQ(Status(done), each.status) << done.body;
    if (!each.detail.empty()) {
      EXPECT_EQ(JsonField(done.body, "['error']['detail']"), each.detail);
    }
  }
}

// A status line too short to hold a status (8 bytes once threw inside the
// validation and left the challenge processing until its order expired) and
// other malformed answers end the challenge as invalid, with the reason in
// the challenge and one log line on the server's side.
TEST(AcmeValidationEdges, MalformedAnswersMakeTheChallengeInvalid) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  struct Case {
    const char* name;
    std::string answer, detail;
  };
  const Case cases[] = {
      {"eight bytes", "HTTP/1.1\r\n\r\n", "the challenge answer has a malformed status line"},
      {"a one-digit status", "HTTP/1.1 2\r\n\r\n",
       "the challenge answer has a malformed status line"},
      {"letters", "HTTP/1.1 OK!\r\nContent-Length: 0\r\n\r\n",
       "the challenge answer has a malformed status line"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "the challenge answer is not HTTP"},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n",
       "the challenge answer has a malformed header field"},
  };
  int n = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = "bad" + std::to_string(n++) + ".example.test";
    OneName o = Order(s, c, name);
    ScriptedPeer peer(s.http01Port, [&](const std::string&) { return each.answer; });
    Response done = AnswerChallenge(c, o.challUrl);
    EXPECT_EQ(Status(done), "invalid") << done.body;
    EXPECT_EQ(JsonField(done.body, "['error']['type']"), "urn:ietf:params:acme:error:unauthorized");
    EXPECT_EQ(JsonField(done.body, "['error']['detail']"), each.detail);
    EXPECT_EQ(Status(c.Post(o.orderUrl, "")), "invalid");
    EXPECT_NE(s.server->Stderr().find("acme: http-01 validation of dns:" + name +
                                      " failed: unauthorized: " + each.detail + "\n"),
              std::string::npos)
        << s.server->Stderr();
  }
}

// Redirects are followed: plain hops on the same port under another name, a
// relative one, and one to https, answered by openssl's own TLS server; the
// Host of each hop names its target.
TEST(AcmeValidationEdges, RedirectsAreFollowedToHttpAndHttps) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  OneName o = Order(s, c, "moved.example.test");
  const std::string keyAuth = o.token + "." + c.Thumbprint();

  // https://tls.example.test/final stands on the port validations treat as 443.
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/final", keyAuth);
  std::string out;
  ASSERT_EQ(Shell("cd '" + dir +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout k.pem -out c.pem -subj /CN=tls.example.test -days 1",
                  &out),
            0)
      << out;
  std::string pid;
  Shell("cd '" + dir + "' && (openssl s_server -quiet -accept " + std::to_string(s.tlsAlpnPort) +
            " -cert c.pem -key k.pem -WWW >/dev/null 2>&1 & echo $!)",
        &pid);
  for (int i = 0; i < 200; ++i) {
    const int probe = ConnectLoopback(s.tlsAlpnPort);
    if (probe >= 0) {
      ::close(probe);
      break;
    }
    usleep(20000);
  }

  const std::string start = "/.well-known/acme-challenge/" + o.token;
  ScriptedPeer peer(s.http01Port, [&](const std::string& head) -> std::string {
    const std::string target = TargetOf(head);
    if (target == start) return "HTTP/1.1 301 Moved\r\nLocation: http://Hop.Example.Test/a\r\n\r\n";
    if (target == "/a") return "HTTP/1.1 302 Found\r\nLocation: b?x=1\r\nContent-Length: 0\r\n\r\n";
    if (target == "/b?x=1") {
      return "HTTP/1.1 307 Temporary\r\nLocation: https://tls.example.test/final\r\n\r\n";
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  Response done = AnswerChallenge(c, o.challUrl);
  Shell("kill " + pid);
  EXPECT_EQ(Status(done), "valid") << done.body;
  const std::string port = ":" + std::to_string(s.http01Port);
  const auto heads = peer.Heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(HostOf(heads[0]), "moved.example.test" + port);
  EXPECT_EQ(HostOf(heads[1]), "hop.example.test" + port);
  EXPECT_EQ(HostOf(heads[2]), "hop.example.test" + port);
  Shell("rm -rf '" + dir + "'");
}

// At most ten redirects; never to another port, scheme or a user; a
// Location that would split the log line is refused and logged escaped.
TEST(AcmeValidationEdges, RedirectsAreBounded) {
  AcmeSetup s = StartAcme();
  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  // A listener on a port a redirect names: it must never see a connection.
  const int otherPort = FreePort();
  const int other = ListenLoopback(otherPort);
  ASSERT_GE(other, 0);

  struct Case {
    const char* name;
    int hops;              // redirects along /r/1, /r/2, … before the answer
    std::string location;  // or else one redirect here
    std::string status, detail;
  };
  const Case cases[] = {
      {"ten redirects", 10, "", "valid", ""},
      {"eleven", 11, "", "invalid", "the challenge answer redirects more than 10 times"},
      {"another port", 0, "http://127.0.0.1:" + std::to_string(otherPort) + "/x", "invalid",
       "the redirect to \"http://127.0.0.1:" + std::to_string(otherPort) +
           "/x\" is to a port other than 80 and 443"},
      {"another scheme", 0, "ftp://files.example.test/x", "invalid",
       "the redirect to \"ftp://files.example.test/x\" is not to http or https"},
      {"a user", 0, "http://u:p@x.example.test/", "invalid",
       "the redirect to \"http://u:p@x.example.test/\" names a user"},
      {"a line break", 0, "http://x.example.test/\nFORGED setup code 123456", "invalid",
       "the redirect to \"http://x.example.test/\nFORGED setup code 123456\" is not a URL"},
  };
  int n = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = "hops" + std::to_string(n++) + ".example.test";
    OneName o = Order(s, c, name);
    const std::string keyAuth = o.token + "." + c.Thumbprint();
    ScriptedPeer peer(s.http01Port, [&](const std::string& head) -> std::string {
      const std::string target = TargetOf(head);
      int hop = 0;
      if (target.starts_with("/r/")) hop = std::stoi(target.substr(3));
      if (!each.location.empty()) {
        return "HTTP/1.1 302 Found\r\nLocation: " + each.location + "\r\n\r\n";
      }
      if (hop < each.hops) {
        return "HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(hop + 1) + "\r\n\r\n";
      }
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(keyAuth.size()) + "\r\n\r\n" +
             keyAuth;
    });
    Response done = AnswerChallenge(c, o.challUrl);
    EXPECT_EQ(Status(done), each.status) << done.body;
    if (!each.detail.empty()) {
      EXPECT_EQ(JsonField(done.body, "['error']['detail']"), each.detail);
    }
    if (each.hops > 0) {
      EXPECT_EQ(peer.Heads().size(), static_cast<size_t>(std::min(each.hops, 10) + 1));
    }
  }
  pollfd p{other, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a refused redirect reached its port";
  ::close(other);
  const std::string log = s.server->Stderr();
  EXPECT_NE(log.find("/\\x0aFORGED setup code 123456\" is not a URL\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos) << log;
}

// Issues a leaf for `name` through http-01; the chain's path.
std::string Issue(const AcmeSetup& s, AcmeClient& c, const std::string& name,
                  const std::string& dir) {
  OneName o = Order(s, c, name);
  {
    Http01Responder peer(s.http01Port, o.token, o.token + "." + c.Thumbprint());
    Response done = AnswerChallenge(c, o.challUrl);
    EXPECT_EQ(Status(done), "valid") << done.body;
  }
  Response order = c.Post(o.orderUrl, "");
  Response finalized = c.Post(JsonField(order.body, "['finalize']"),
                              R"({"csr":")" + CsrFor(dir, "DNS:" + name) + "\"}");
  EXPECT_EQ(Status(finalized), "valid") << finalized.body;
  Response chain = c.Post(JsonField(finalized.body, "['certificate']"), "");
  EXPECT_EQ(chain.status, 200) << chain.body;
  WriteFile(dir + "/chain.pem", chain.body);
  // The leaf alone, for openssl verify.
  Shell("openssl x509 -in '" + dir + "/chain.pem' -out '" + dir + "/leaf.pem'");
  return dir + "/chain.pem";
}

// With an http PUBLIC_URL and the plain listener, the directory still sends
// clients to HTTPS, while each leaf names the intermediate's CRL over plain
// HTTP, where openssl fetches it by itself before and after a revocation.
TEST(AcmeValidationEdges, LeavesNameACrlTheirClientsCanFetch) {
  const int plain = FreePort();
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain);
  AcmeSetup s =
      StartAcme("PUBLIC_URL=" + plainBase + "/\nPLAIN_HTTP_PORT=" + std::to_string(plain) + "\n");
  Response dir = Fetch(s.Directory());
  ASSERT_EQ(dir.status, 200) << dir.body;
  EXPECT_EQ(JsonField(dir.body, "['newOrder']"), s.Url("new-order"));
  EXPECT_TRUE(s.Url("").starts_with("https://"));

  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  const std::string work = MakeTempDir();
  Issue(s, c, "crl.example.test", work);
  const std::string text = OpenSSL("x509 -in '" + work + "/leaf.pem' -noout -text");
  EXPECT_NE(text.find("URI:" + plainBase + "/acme/crl.der\n"), std::string::npos) << text;

  Response crl = Fetch(plainBase + "/acme/crl.der");
  ASSERT_EQ(crl.status, 200);
  EXPECT_EQ(crl.Header("Content-Type"), "application/pkix-crl");
  const std::string verify = "openssl verify -crl_check -crl_download -CAfile '" + s.RootCert() +
                             "' -untrusted '" + s.Intermediate() + "' '" + work + "/leaf.pem'";
  std::string out;
  EXPECT_EQ(Shell(verify, &out), 0) << out;

  std::string leafDer;
  Shell("openssl x509 -in '" + work +
            "/leaf.pem' -outform DER | base64 -w0 | tr '+/' '-_' | "
            "tr -d '='",
        &leafDer);
  Response revoked = c.Post(s.Url("revoke-cert"), R"({"certificate":")" + leafDer + "\"}");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_NE(Shell(verify, &out), 0);
  EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
  Shell("rm -rf '" + work + "'");
}

// Without PUBLIC_URL, a client naming a host the server is not known by gets
// no URL built from it: the directory refuses, a finalize signed for that
// host is refused and leaves the order ready, and the leaf then issued names
// the server's own address.
TEST(AcmeValidationEdges, UrlsNeverComeFromAForeignHost) {
  AcmeSetup s = StartAcme();
  Response foreign = Fetch(s.Directory(), {.headers = {"Host: evil.example:8080"}});
  EXPECT_EQ(foreign.status, 421) << foreign.body;
  EXPECT_EQ(foreign.body.find("evil"), std::string::npos) << foreign.body;
  EXPECT_EQ(foreign.Header("Link").find("evil"), std::string::npos);
  Response odd = Fetch(s.Directory(), {.headers = {"Host: 127.0.0.1:1/x"}});
  EXPECT_EQ(odd.status, 421) << odd.body;

  AcmeClient c(*s.server, "ES256");
  ASSERT_EQ(c.NewAccount().status, 201);
  const std::string work = MakeTempDir();
  OneName o = Order(s, c, "host.example.test");
  {
    Http01Responder peer(s.http01Port, o.token, o.token + "." + c.Thumbprint());
    ASSERT_EQ(Status(AnswerChallenge(c, o.challUrl)), "valid");
  }
  const std::string finalize = JsonField(c.Post(o.orderUrl, "").body, "['finalize']");
  const std::string csr = R"({"csr":")" + CsrFor(work, "DNS:host.example.test") + "\"}";
  const std::string path = finalize.substr(finalize.find("/acme/"));
  Response refused =
      c.Post(finalize, csr, "", "https://evil.example:8080" + path, {"Host: evil.example:8080"});
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_EQ(Status(c.Post(o.orderUrl, "")), "ready");

  Response done = c.Post(finalize, csr);
  ASSERT_EQ(Status(done), "valid") << done.body;
  WriteFile(work + "/chain.pem", c.Post(JsonField(done.body, "['certificate']"), "").body);
  const std::string text = OpenSSL("x509 -in '" + work + "/chain.pem' -noout -text");
  EXPECT_NE(text.find("URI:" + s.Url("crl.der") + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("evil"), std::string::npos) << text;
  Shell("rm -rf '" + work + "'");
}

}  // namespace
}  // namespace vantro::test

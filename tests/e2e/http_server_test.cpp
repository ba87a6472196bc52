// The listener and the HTTP spine of the real binary: start-up failures, the
// router's own answers on the wire, TLS versions, ALPN and HTTP/2, checked
// with raw sockets, libcurl and independent clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Drops the Date line after checking that it is there.
std::string WithoutDate(std::string answer) {
  std::smatch m;
  // The pattern starts at the line break before Date and stops at GMT, so cutting the match out
  // leaves the line break that ends the field, and the headers on both sides stay properly
  // separated.
  static const std::regex kDate(
      "\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
  EXPECT_TRUE(std::regex_search(answer, m, kDate)) << answer;
  // A missing Date has already failed the expectation above; returning the answer uncut lets the
  // caller's comparison go on and show the full text.
  if (m.empty()) return answer;
  // Position and length are worked out before erase runs, which matters because m holds iterators
  // into the string being changed.
  return answer.erase(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)));
}

// Without the headers the guard puts on every answer (checked on their own in
// the access-control tests), so that the engine's framing is compared here.
std::string WithoutGuardHeaders(std::string answer) {
  // As with Date, each match takes the line break before the field and stops ahead of its own, so
  // several of these headers in a row can be removed without joining their neighbours.
  static const std::regex kGuard(
      "\r\n(X-Content-Type-Options|Referrer-Policy|Content-Security-Policy|X-Frame-Options|"
      "Cache-Control): [^\r]*");
  return std::regex_replace(answer, kGuard, "");
}

// The message is on a logger line: a line that starts with the date stamp.
bool HasFatalLine(const std::string& stderrText, const std::string& message) {
  // The stamp is exactly 20 characters, trailing space included: 10 for the date, a space, 8 for
  // the time, a space. The arithmetic at the end of this function depends on that length.
  static const std::regex kStamp("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
  size_t at = stderrText.find(message);
  if (at == std::string::npos) return false;
  size_t lineStart = stderrText.rfind('\n', at);
  // With no newline before the message it is on the first line, which starts at 0; otherwise the
  // line starts one past the newline.
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  // The message may start anywhere after the stamp, so a fragment such as "no such host" is
  // enough. The length test comes first and also ensures that substr yields a full 20 characters
  // for the match.
  return lineStart + 20 <= at && std::regex_match(stderrText.substr(lineStart, 20), kStamp);
}

// One start-up that must fail: env holds the settings that cause it, and message may be a part of
// the logged line rather than the whole of it.
struct StartupCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string message;  // the fatal line's text
};

// Starts the binary once per bad setting and expects exit status 1 with the reason on a stamped
// line. The listening socket stays open until the loop is over, because the first case needs its
// port to be taken.
TEST(HttpStartup, ListenerFailuresAreFatal) {
  // A port that is in use for the whole test.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port; getsockname below reads
  // back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  // The port comes back in network byte order, so it is converted before it goes into the setting
  // and the expected message.
  const std::string busyPort = std::to_string(ntohs(a.sin_port));

  // The last case names a file that can be opened but holds no PEM block, so it gets past the
  // "open" error of the case before it and fails in parsing instead.
  const StartupCase cases[] = {
      {"address in use",
       {{"SERVER_PORT", busyPort}},
       "listen tcp 127.0.0.1:" + busyPort + ": bind: address already in use"},
      {"port out of range",
       {{"SERVER_PORT", "99999"}},
       "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"port that is no number",
       {{"SERVER_PORT", "eighty"}},
       "listen tcp 127.0.0.1:eighty: lookup tcp/eighty: unknown port"},
      {"host that does not resolve", {{"SERVER_ADDRESS", "no-such-host.invalid"}}, "no such host"},
      {"missing CERT_FILE",
       {{"ENABLE_TLS", "true"}, {"CERT_FILE", "./missing.crt"}, {"KEY_FILE", "./missing.key"}},
       "open ./missing.crt: no such file or directory"},
      {"CERT_FILE without a certificate",
       {{"ENABLE_TLS", "true"}, {"CERT_FILE", "./vantro.conf"}, {"KEY_FILE", "./vantro.conf"}},
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    config.env = c.env;
    // These servers are meant to exit during start-up, so there is no ready state to wait for.
    config.waitReady = false;
    Server server(config);
    // Waiting for the exit first means the process has finished writing by the time its stderr is
    // searched.
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_TRUE(HasFatalLine(server.Stderr(), c.message)) << server.Stderr();
  }
  ::close(busy);
}

TEST(HttpStartup, KeyThatDoesNotMatchTheCertificate) {
  std::string dir = MakeTempDir();
  // The certificate belongs to an RSA key while b.key is a fresh P-256 key. Both files are well
  // formed, so what is left to complain about is that they do not belong together.
  ASSERT_EQ(Shell("cd '" + dir +
                  "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout a.key -out a.crt -days 1 "
                  "-subj /CN=a 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt "
                  "ec_paramgen_curve:P-256 -out b.key 2>/dev/null"),
            0);
  ServerConfig config;
  config.waitReady = false;
  config.env = {
      {"ENABLE_TLS", "true"}, {"CERT_FILE", dir + "/a.crt"}, {"KEY_FILE", dir + "/b.key"}};
  Server server(config);
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_TRUE(HasFatalLine(server.Stderr(), "tls: private key does not match public key"))
      << server.Stderr();
  Shell("rm -rf '" + dir + "'");
}

TEST(HttpStartup, ChainWithOtherBlocksAndKeyForms) {
  // The certificate file starts with a block of another type and carries a
  // second certificate; the key comes as PKCS #1, PKCS #8 and SEC 1.
  std::string dir = MakeTempDir();
  // The closing grep -c calls check the fixtures: grep exits with 1 when it counts no match, so
  // the assertion fails if openssl did not write the PKCS #1 and SEC 1 headers this test is about.
  ASSERT_EQ(
      Shell(
          "cd '" + dir +
          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout p8.key -out leaf.crt "
          "-days 1 -subj /CN=localhost 2>/dev/null"
          " && openssl rsa -in p8.key -traditional -out p1.key 2>/dev/null"
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
          "-keyout ecp8.key -out ec.crt -days 1 -subj /CN=localhost 2>/dev/null"
          " && openssl ec -in ecp8.key -out sec1.key 2>/dev/null"
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt "
          "-days 1 -subj /CN=other 2>/dev/null"
          " && (echo '-----BEGIN PARAMETERS-----'; echo 'AAAA'; echo '-----END PARAMETERS-----';"
          " cat leaf.crt other.crt) > chain.crt"
          " && grep -c 'BEGIN RSA PRIVATE KEY' p1.key && grep -c 'BEGIN EC PRIVATE KEY' sec1.key"),
      0);
  struct Pair {
    const char* cert;
    const char* key;
  };
  // p8.key and p1.key are the same RSA key in two encodings, so both fit leaf.crt, the first
  // certificate in chain.crt. The EC pair has a certificate of its own.
  for (Pair p :
       {Pair{"chain.crt", "p8.key"}, Pair{"chain.crt", "p1.key"}, Pair{"ec.crt", "sec1.key"}}) {
    SCOPED_TRACE(p.key);
    ServerConfig config;
    config.env = {
        {"ENABLE_TLS", "true"}, {"CERT_FILE", dir + "/" + p.cert}, {"KEY_FILE", dir + "/" + p.key}};
    Server server(config);
    std::string out;
    Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
              " -showcerts </dev/null 2>&1",
          &out);
    EXPECT_NE(out.find("Verify return code"), std::string::npos) << out;
    if (std::string(p.cert) == "chain.crt") {
      // s_client numbers the certificates it receives from 0, so index 1 is the second one in the
      // file. Seeing it shows that the server skipped the PARAMETERS block and sent what followed
      // the leaf, although other.crt did not sign the leaf.
      EXPECT_NE(out.find(" 1 s:CN = other"), std::string::npos) << out;
    }
  }
  Shell("rm -rf '" + dir + "'");
}

// Started through the shell instead of the Server class so that a descriptor limit can be set
// first. Clients are then opened and held until the log shows two accept failures in a row, and
// closed to let the server recover.
TEST(HttpStartup, AcceptFailuresAreRetriedWithBackoff) {
  // With few file descriptors the server runs out of them while accepting;
  // it logs, pauses, and serves again once connections are gone.
  std::string dir = MakeTempDir();
  int port = FreePort();
  // CERTS_PATH is relative, which is why the command below changes into the directory and creates
  // certs before starting the binary.
  WriteFile(dir + "/vantro.conf", "CERTS_PATH=./certs\nSERVER_ADDRESS=127.0.0.1\nSERVER_PORT=" +
                                      std::to_string(port) + "\n");
  std::string pid;
  // The limit of 16 is set inside the parentheses, so it binds the server and not this test, which
  // may itself hold up to 40 connections.
  ASSERT_EQ(Shell("cd '" + dir +
                      "' && mkdir certs && (ulimit -n 16; exec " VANTRO_BINARY
                      " >stdout.log 2>stderr.log) & echo $!",
                  &pid),
            0);
  std::vector<int> clients;
  // Stops as soon as the second delay is logged, or after 40 clients. Connecting still works once
  // the server has no descriptors left, because the kernel completes connections into the listen
  // backlog before they are accepted.
  for (int i = 0;
       i < 40 && ReadFile(dir + "/stderr.log").find("retrying in 10ms") == std::string::npos; ++i) {
    int fd;
    while ((fd = ConnectLoopback(port)) < 0) ::usleep(10000);  // the server is still starting
    // Kept open on purpose: closing a client here would let the server free a descriptor and
    // accept again, and the delay would not grow.
    clients.push_back(fd);
    ::usleep(20000);
  }
  // Must come before the request below, which needs a free descriptor in the server to be
  // accepted.
  for (int fd : clients) ::close(fd);
  // Served again after the pause.
  Response r = Fetch("http://127.0.0.1:" + std::to_string(port) + "/api/certs/download?x");
  EXPECT_EQ(r.status, 301) << r.error;
  Shell("kill " + pid);
  std::string log = ReadFile(dir + "/stderr.log");
  // The delay starts at 5ms and the next failure in a row doubles it to 10ms. The newline in the
  // expected text pins the end of the line, so nothing may follow the delay.
  EXPECT_TRUE(HasFatalLine(log, "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                                    ": accept4: too many open files; retrying in 5ms\n"))
      << log;
  EXPECT_NE(log.find("; retrying in 10ms\n"), std::string::npos) << log;
  Shell("rm -rf '" + dir + "'");
}

// Compares complete answers byte for byte, so header order, spelling and framing all count. A
// change to a body must be matched in its Content-Length: the redirect's link is 67 bytes with its
// two newlines, and "Method not allowed" is 19 with its one.
TEST(HttpWire, RouterAnswersOnTheWire) {
  Server server;
  struct Case {
    const char* name;
    const char* request;
    const char* answer;  // without Date
  };
  const Case cases[] = {
      {"redirect to the subtree with the query, GET",
       "GET /api/certs/download?domain=root HTTP/1.1\r\nHost: localhost\r\nConnection: "
       "close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/certs/download/?domain=root\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 67\r\nConnection: close\r\n\r\n"
       "<a href=\"/api/certs/download/?domain=root\">Moved Permanently</a>.\n\n"},
      {"redirect, POST has no body",
       "POST /api/certs/download?domain=root HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/certs/download/?domain=root\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"redirect, HEAD has the type but no body",
       "HEAD /api//certs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/certs\r\n"
       "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET *", "GET * HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"refused method",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\nConnection: close\r\n\r\n"
       "Method not allowed\n"},
      {"CONNECT in authority form",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WithoutDate also asserts that a Date is present, so every case in the table requires one.
    EXPECT_EQ(WithoutGuardHeaders(WithoutDate(RawExchange(server.port(), c.request))), c.answer);
  }
  // 2 MiB of head: 431 and the connection closes.
  std::string big =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n";
  // WithoutDate is left out here because this answer has no Date and the helper would fail on it.
  // There is no Content-Length either, so the close marks the end of the body.
  EXPECT_EQ(WithoutGuardHeaders(RawExchange(server.port(), big)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // No Server header anywhere.
  EXPECT_FALSE(Fetch(server.base() + "/").HasHeader("Server"));
}

// The headers the guard puts on every answer, by lower-case name, from a
// head in HTTP/1.x or curl's HTTP/2 form ("name: value" lines).
std::map<std::string, std::string> SafetyHeadersOf(const std::string& head) {
  // A value stops before its carriage return, leaving the line break for the next match to start
  // on. The status line is passed over, since no name followed by a colon and a space can be found
  // at its start.
  static const std::regex kField("(?:^|\r\n)([A-Za-z-]+): ([^\r]*)");
  std::map<std::string, std::string> found;
  for (auto it = std::sregex_iterator(head.begin(), head.end(), kField);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    // HTTP/2 sends names in lower case and HTTP/1.1 in mixed case, so folding them makes maps from
    // both comparable. The cast is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "x-content-type-options" || name == "referrer-policy" ||
        name == "content-security-policy" || name == "x-frame-options" || name == "cache-control") {
      // Assignment means that a header which appears twice keeps its last value.
      found[name] = (*it)[2];
    }
  }
  return found;
}

// Rebuilds a head from the parsed headers and hands it to the text version, so both kinds of
// answer go through the same filter. The leading line break on each field is what the pattern
// looks for.
std::map<std::string, std::string> SafetyHeadersOf(const Response& r) {
  std::string head;
  for (const auto& [name, value] : r.headers) head += "\r\n" + name + ": " + value;
  return SafetyHeadersOf(head);
}

TEST(HttpWire, EngineAnswersCarryTheGuardsHeaders) {
  // What the engine answers before any handler runs carries the same safety
  // headers as a handler's answer under /api/ (which is never cached either).
  Server plain;
  const auto reference = SafetyHeadersOf(Fetch(plain.base() + "/api/no-such-thing"));
  // Requires all five headers in the reference; otherwise two empty maps would compare equal and
  // the checks below would prove nothing.
  ASSERT_EQ(reference.size(), 5u) << ::testing::PrintToString(reference);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 "},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"asterisk-form GET", "GET * HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(plain.port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    // Cut at the blank line so that body text cannot be taken for a header.
    EXPECT_EQ(SafetyHeadersOf(answer.substr(0, answer.find("\r\n\r\n"))), reference) << answer;
  }

  // HTTP/2 (curl, an independent client): the engine answers OPTIONS * itself.
  Server tls(ServerConfig{.tls = true});
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port());
  RequestOptions h2;
  h2.http2 = true;
  EXPECT_EQ(SafetyHeadersOf(Fetch(url + "/api/no-such-thing", h2)), reference);
  std::string head;
  // -D - sends the head to stdout, where Shell captures it, and -o drops the body.
  // --request-target replaces the path with the bare asterisk, which a URL cannot express.
  ASSERT_EQ(
      Shell("curl -sk --http2 -X OPTIONS --request-target '*' -D - -o /dev/null " + url, &head), 0);
  // Also proves that HTTP/2 was negotiated, since curl would print HTTP/1.1 here after falling
  // back.
  EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
  EXPECT_EQ(SafetyHeadersOf(head), reference) << head;
}

TEST(HttpTls, VersionsAlpnAndHttp2) {
  Server server(ServerConfig{.tls = true});
  const std::string port = std::to_string(server.port());

  // libcurl offering h2 gets HTTP/2; the router's redirect is the same there.
  RequestOptions h2;
  h2.http2 = true;
  Response r = Fetch(server.base() + "/api/certs/download?domain=root", h2);
  // Versions are written as two digits: 20 is HTTP/2 and 11 is HTTP/1.1.
  EXPECT_EQ(r.httpVersion, 20) << r.error;
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/api/certs/download/?domain=root");
  EXPECT_EQ(r.body, "<a href=\"/api/certs/download/?domain=root\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(r.Header("content-length"), "67");
  EXPECT_NE(r.Header("date"), "");
  r = Fetch(server.base() + "/", RequestOptions{.method = "POST", .sendBody = true, .http2 = true});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  // The same TLS port must still serve a client that does not ask for HTTP/2.
  EXPECT_EQ(Fetch(server.base() + "/api/certs/download?x").httpVersion, 11);

  std::string out;
  EXPECT_EQ(
      Shell("curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code}' https://127.0.0.1:" +
                port + "/",
            &out),
      0);
  EXPECT_EQ(out, "2 200");
  // nghttp -v prints the frames it receives, which exposes the server's SETTINGS; -n discards the
  // downloaded data.
  Shell("nghttp -nv https://127.0.0.1:" + port + "/ 2>&1", &out);
  EXPECT_NE(out.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  // Input from /dev/null ends at once, so s_client leaves after the handshake instead of waiting
  // for something to send. The two ALPN runs differ in whether h2 is offered.
  Shell("openssl s_client -connect 127.0.0.1:" + port + " -alpn h2,http/1.1 </dev/null 2>&1", &out);
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  Shell("openssl s_client -connect 127.0.0.1:" + port + " -alpn http/1.1 </dev/null 2>&1", &out);
  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  Shell("openssl s_client -tls1_2 -connect 127.0.0.1:" + port + " </dev/null 2>&1", &out);
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;

  // TLS 1.1 is refused and the failure is logged.
  int rc = Shell("openssl s_client -tls1_1 -cipher DEFAULT@SECLEVEL=0 -connect 127.0.0.1:" + port +
                     " </dev/null 2>&1",
                 &out);
  EXPECT_NE(rc, 0) << out;
  // SECLEVEL=0 lets the client offer TLS 1.1 at all. The alert shows that the refusal came from
  // the server and was not a local failure in openssl.
  EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;

  // Plain HTTP on the TLS port.
  EXPECT_EQ(RawExchange(server.port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  // Read after both bad connections. The first check below can be met by either of them, the
  // second by the plain HTTP request alone.
  const std::string log = server.Stderr();
  EXPECT_NE(log.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": client sent an HTTP request to an HTTPS server\n"), std::string::npos)
      << log;
}

TEST(HttpTls, ManyConcurrentStreams) {
  Server server(ServerConfig{.tls = true});
  // 300 requests over one connection, 100 streams at a time, each on its own
  // handler thread: every one answered.
  std::string out;
  // 100 streams at a time stays under the 250 that the server announces in its SETTINGS, so no
  // request has to wait for that limit.
  Shell("h2load -n 300 -c 1 -m 100 https://127.0.0.1:" + std::to_string(server.port()) +
            "/api/certs/download 2>&1",
        &out);
  EXPECT_NE(out.find("300 total, 300 started, 300 done, 300 succeeded, 0 failed"),
            std::string::npos)
      << out;
  // The path lacks its final slash, so the expected answer is the router's redirect; h2load counts
  // 3xx answers as succeeded.
  EXPECT_NE(out.find("0 2xx, 300 3xx"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantro::test

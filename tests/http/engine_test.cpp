// The engine on a loopback socket inside the test process, with handlers made
// for the test, so the wire format of HTTP/1.x answers can be checked byte by
// byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "crt/crt.h"
#include "http/router.h"
#include "http/server.h"

namespace vantro::http {
namespace {

// Handlers the tests address by path.
void Routes(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p == "/small") {
    w.Write(R"({"status":"ok"})");
  } else if (p == "/size") {
    size_t n = std::stoul(r.QueryValue("n").value_or("0"));
    w.Write(std::string(n, 'x'));
  } else if (p == "/pieces") {
    // Two writes that together cross the held-back size.
    w.Write(std::string(2000, 'a'));
    w.Write(std::string(100, 'b'));
  } else if (p == "/echo") {
    std::optional<std::string> body = ReadAll(*r.body);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(body ? "len=" + std::to_string(body->size()) + " " + body->substr(0, 16) : "broken");
  } else if (p == "/error") {
    w.Header().Set("Content-Length", "99");
    Error(w, "Method not allowed", 405);
  } else if (p == "/nocontent") {
    w.WriteHeader(204);
    w.Write("dropped");
  } else if (p == "/declared") {
    // A HEAD answer declares the length of the body a GET would get.
    w.Header().Set("Content-Length", "5");
    if (r.method != "HEAD") w.Write("12345");
  } else if (p == "/overrun") {
    // More than the declared length, in a write that crosses the held-back
    // size and another after the head has gone out.
    w.Header().Set("Content-Length", "5");
    w.Write(std::string(3000, 'a'));
    w.Write("bbb");
  } else if (p == "/empty") {
  } else if (p == "/crlf") {
    w.Header().Set("X-Name", "a\r\nInjected: yes");
    w.Write("ok");
  } else if (p == "/html") {
    w.Write("<!DOCTYPE html><html></html>");
  } else if (p == "/late-header") {
    w.WriteHeader(202);
    w.Header().Set("X-Late", "1");
  } else if (p == "/throw") {
    w.Write("partial");
    throw std::runtime_error("boom");
  } else if (p == "/ignore-body") {
    w.Write("ignored");
  } else {
    w.Write("path=" + r.path + " query=" + r.rawQuery + " method=" + r.method);
  }
}

class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<Listener>> l = Listen("127.0.0.1:0", std::nullopt);
    ASSERT_TRUE(l.has_value()) << l.error();
    port_ = (*l)->Port();
    std::thread([listener = std::move(*l)]() mutable { (void)listener->Serve(&Routes); }).detach();
  }

  static int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
  }

  static void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until the server closes or stays quiet.
  static std::string ReadAvailable(int fd, int quietMillis = 300) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, quietMillis) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  static std::string Exchange(std::string_view request, int quietMillis = 300) {
    int fd = Connect();
    SendAll(fd, request);
    std::string out = ReadAvailable(fd, quietMillis);
    ::close(fd);
    return out;
  }

  static int port_;
};

int Engine::port_ = 0;

// Removes the Date line, whose value changes, after checking it is there.
std::string WithoutDate(std::string answer) {
  size_t d = answer.find("\r\nDate: ");
  EXPECT_NE(d, std::string::npos) << answer;
  if (d == std::string::npos) return answer;
  size_t end = answer.find("\r\n", d + 2);
  answer.erase(d, end - d);
  return answer;
}

// Runs fn with standard error (where the logger writes) sent to a temporary
// file, and returns what was written there.
template <class F>
std::string CaptureStderr(F&& fn) {
  char path[] = "/tmp/vantro-engine-stderr-XXXXXX";
  int tmp = mkstemp(path);
  int saved = dup(2);
  dup2(tmp, 2);
  fn();
  dup2(saved, 2);
  ::close(saved);
  std::string log;
  char buf[4096];
  ssize_t n;
  lseek(tmp, 0, SEEK_SET);
  while ((n = read(tmp, buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
  ::close(tmp);
  unlink(path);
  return log;
}

TEST_F(Engine, SmallAnswerGetsLengthAndSniffedType) {
  EXPECT_EQ(WithoutDate(Exchange("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}");
}

// What the engine puts on its own answers, which no handler (and so no
// guard) has seen.
const std::string kOwnHeaders =
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY\r\nCache-Control: no-store\r\n";

// A refusal's exact bytes: plain text that ends with the connection.
std::string Refusal(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
         kOwnHeaders + "Connection: close\r\n\r\n" + std::string(body);
}

struct WireCase {
  const char* name;
  std::string request;
  std::string answer;  // without the Date line
};

// One request per connection; every answer checked byte for byte.
const WireCase kWireCases[] = {
    {"length at the held-back boundary",
     "GET /size?n=2048 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2048\r\n"
     "Connection: close\r\n\r\n" +
         std::string(2048, 'x')},
    {"chunked one byte past the boundary",
     "GET /size?n=2049 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
     "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
         std::string(2049, 'x') + "\r\n0\r\n\r\n"},
    {"two writes crossing the boundary",
     "GET /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
     "Transfer-Encoding: chunked\r\n\r\n834\r\n" +
         std::string(2000, 'a') + std::string(100, 'b') + "\r\n0\r\n\r\n"},
    {"HTTP/1.0 long body ends with the connection", "GET /size?n=3000 HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(3000, 'x')},
    {"HTTP/1.0 keep-alive short body", "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
     "Connection: keep-alive\r\n\r\n{\"status\":\"ok\"}"},
    {"HEAD keeps the length, drops the body",
     "HEAD /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
     "Connection: close\r\n\r\n"},
    {"bytes beyond the declared length are dropped",
     "GET /overrun HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Connection: close\r\n\r\naaaaa"},
    {"HEAD with a declared length sends none of the written bytes",
     "HEAD /overrun HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Connection: close\r\n\r\n"},
    {"HEAD with nothing written has no length",
     "HEAD /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
    {"empty GET answer has length 0", "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    {"plain-text error drops the handler's length",
     "GET /error HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
     "Method not allowed\n"},
    {"204 carries no body", "GET /nocontent HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
    {"CR and LF in a value become spaces",
     "GET /crlf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nX-Name: a  Injected: yes\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Length: 2\r\nConnection: close\r\n\r\nok"},
    {"headers set after the status are ignored",
     "GET /late-header HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    {"HTML is sniffed", "GET /html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 28\r\n"
     "Connection: close\r\n\r\n<!DOCTYPE html><html></html>"},
    {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\n" + kOwnHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
    {"GET *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 400 Bad Request\r\n" + kOwnHeaders +
         "Content-Length: 0\r\nConnection: close\r\n\r\n"},
    {"absolute-form target",
     "GET http://example.com/a/b?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 30\r\n"
     "Connection: close\r\n\r\npath=/a/b query=q=1 method=GET"},
};

// Requests the server refuses before any handler runs: raw answers, then the
// connection closes.
const WireCase kRefusals[] = {
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n",
     Refusal("400 Bad Request: missing required Host header",
             "400 Bad Request: missing required Host header")},
    {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
     Refusal("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
    {"garbage request line", "HELLO\r\n\r\n", Refusal("400 Bad Request", "400 Bad Request")},
    {"target without a slash", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n",
     Refusal("400 Bad Request", "400 Bad Request")},
    {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
     Refusal("400 Bad Request", "400 Bad Request")},
    {"unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     Refusal("501 Not Implemented", "Unsupported transfer encoding")},
    {"chunked after another coding",
     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     Refusal("501 Not Implemented", "Unsupported transfer encoding")},
    {"HTTP/2.0 in a request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
     Refusal("400 Bad Request: unsupported protocol version",
             "400 Bad Request: unsupported protocol version")},
};

TEST_F(Engine, AnswerFraming) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutDate(Exchange(c.request)), c.answer);
  }
}

TEST_F(Engine, RefusedRequests) {
  for (const WireCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.request), c.answer);
  }
}

TEST_F(Engine, OversizedHeadGets431) {
  std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(head),
            Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
}

TEST_F(Engine, HeadJustUnderTheLimitIsServed) {
  // One field of almost 1 MiB: far beyond 16-bit offsets, within the limit.
  std::string head =
      "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(1 << 20, 'a') +
      "\r\n\r\n";
  EXPECT_TRUE(Exchange(head).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Engine, KeepAliveAndPipelining) {
  int fd = Connect();
  // Three requests in one packet: answered in order on the same connection.
  SendAll(fd,
          "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
          "GET /b?z HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out = ReadAvailable(fd);
  size_t a = out.find("path=/a query= method=GET");
  size_t e = out.find("len=5 hello");
  size_t b = out.find("path=/b query=z method=GET");
  EXPECT_NE(a, std::string::npos) << out;
  EXPECT_LT(a, e);
  EXPECT_LT(e, b);
  EXPECT_EQ(out.find("Connection: close"), std::string::npos);
  // HEAD with a declared length and no body keeps the connection.
  SendAll(fd,
          "HEAD /declared HTTP/1.1\r\nHost: x\r\n\r\nGET /declared HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string both = ReadAvailable(fd);
  EXPECT_EQ(both.find("Connection: close"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("\r\n\r\n12345")) << both;
  EXPECT_EQ(both.find("\r\n\r\n12345"), both.rfind("\r\n\r\n12345"));
  // Still open for a fourth.
  SendAll(fd, "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadAvailable(fd).find("path=/c"), std::string::npos);
  ::close(fd);
}

TEST_F(Engine, ChunkedRequestBodyStreamsToHandler) {
  std::string out = Exchange(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n10;ext=1\r\n0123456789abcdef\r\n0\r\n\r\n");
  EXPECT_NE(out.find("len=19 abc0123456789abc"), std::string::npos) << out;
}

TEST_F(Engine, LargeBodyIsStreamed) {
  // 8 MiB through a 16 KiB buffer.
  const size_t size = 8 << 20;
  int fd = Connect();
  std::thread sender([&] {
    SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n");
    SendAll(fd, std::string(size, 'q'));
  });
  std::string out = ReadAvailable(fd, 2000);
  sender.join();
  ::close(fd);
  EXPECT_NE(out.find("len=" + std::to_string(size) + " qqqq"), std::string::npos) << out;
}

TEST_F(Engine, ExpectContinueBeforeTheBody) {
  int fd = Connect();
  SendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n"
          "Connection: close\r\n\r\n");
  EXPECT_EQ(ReadAvailable(fd), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "data");
  EXPECT_NE(ReadAvailable(fd).find("len=4 data"), std::string::npos);
  ::close(fd);
}

TEST_F(Engine, UnreadBodies) {
  // A small unread body is skipped and the connection goes on.
  int fd = Connect();
  SendAll(fd,
          "POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
          "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out = ReadAvailable(fd);
  EXPECT_NE(out.find("ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("path=/next"), std::string::npos) << out;
  ::close(fd);

  // A large one, or one the client holds back for 100-continue, ends the
  // connection after the answer.
  for (std::string extra : {std::string("Content-Length: 5000000\r\n"),
                            std::string("Content-Length: 10\r\nExpect: 100-continue\r\n")}) {
    SCOPED_TRACE(extra);
    int fd2 = Connect();
    SendAll(fd2, "POST /ignore-body HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    std::string answer = ReadAvailable(fd2);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("ignored"));
    ::close(fd2);
  }
}

TEST_F(Engine, ThrowingHandlerIsLoggedAndConnectionClosed) {
  std::string out;
  std::string log =
      CaptureStderr([&] { out = Exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"); });
  EXPECT_EQ(out, "");
  EXPECT_NE(log.find(" http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
  // The server goes on.
  EXPECT_NE(Exchange("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("200 OK"),
            std::string::npos);
}

// The same handlers over TLS, where clients that offer "h2" get HTTP/2.
class EngineTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/vantro-engine-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(
        std::system(("cd " + dir_ +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                     "-days 1 -subj /CN=localhost 2>/dev/null && head -c 8388608 /dev/urandom "
                     "> big.bin")
                        .c_str()),
        0);
    Result<std::unique_ptr<Listener>> l = Listen(
        "127.0.0.1:0", TlsFiles{dir_ + "/c.pem", dir_ + "/k.pem", [](const auto& block) {
                                  return crt::ParsePrivateKey(block, crt::KeyLabel::kAnyLabel);
                                }});
    ASSERT_TRUE(l.has_value()) << l.error();
    port_ = (*l)->Port();
    std::thread([listener = std::move(*l)]() mutable { (void)listener->Serve(&Routes); }).detach();
  }
  static void TearDownTestSuite() { (void)std::system(("rm -rf " + dir_).c_str()); }

  // Runs curl and returns its standard output.
  static std::string Curl(const std::string& args) { return Run("curl -sk " + args + " 2>&1"); }
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  static std::string Url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  static int port_;
  static std::string dir_;
};

int EngineTls::port_ = 0;
std::string EngineTls::dir_;

TEST_F(EngineTls, Http2Framing) {
  // Short answers get a length, long ones only frames; HEAD and 204 no body.
  EXPECT_EQ(
      Curl("--http2 -o /dev/null -w '%{http_version} %{size_download} %header{content-length}' " +
           Url("/small")),
      "2 15 15");
  EXPECT_EQ(Curl("--http2 -o /dev/null -w '%{size_download} [%header{content-length}] "
                 "%header{content-type}' " +
                 Url("/size?n=100000")),
            "100000 [] text/plain; charset=utf-8");
  EXPECT_EQ(
      Curl("--http2 -I -o /dev/null -w '%{http_code} %header{content-length}' " + Url("/small")),
      "200 15");
  EXPECT_EQ(Curl("--http2 -o /dev/null -w '%{http_code} %{size_download}' " + Url("/nocontent")),
            "204 0");
  // The declared length holds over HTTP/2 too: the rest of what the handler
  // writes is dropped, and HEAD gets the length without a body.
  EXPECT_EQ(Curl("--http2 -w ' %header{content-length}' " + Url("/overrun")), "aaaaa 5");
  EXPECT_EQ(
      Curl("--http2 -I -o /dev/null -w '%{http_code} %header{content-length} %{size_download}' " +
           Url("/overrun")),
      "200 5 0");
  // A line break in a value cannot start a field of its own here either.
  EXPECT_EQ(Curl("--http2 -o /dev/null -w '%header{x-name}|%header{injected}' " + Url("/crlf")),
            "a  Injected: yes|");
  // HTTP/1.1 over TLS still chunks.
  EXPECT_EQ(Curl("--http1.1 -o /dev/null -w '%{http_version} %header{transfer-encoding}' " +
                 Url("/size?n=5000")),
            "1.1 chunked");
}

TEST_F(EngineTls, Http2RequestBodyStreamsWithFlowControl) {
  // 8 MiB, well beyond the flow-control windows, read piecewise by the handler.
  std::string out = Curl("--http2 --data-binary @" + dir_ + "/big.bin " + Url("/echo"));
  EXPECT_TRUE(out.starts_with("len=8388608 ")) << out;
  // A body the handler never reads: the answer arrives, the stream is ended
  // and the connection serves the other stream (nghttp sends the body on
  // both).
  out = Run("nghttp -d " + dir_ + "/big.bin " + Url("/ignore-body") + " " + Url("/small") +
            " 2>/dev/null");
  EXPECT_NE(out.find("ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"status\":\"ok\"}"), std::string::npos) << out;
}

TEST_F(EngineTls, Http2PanicResetsOnlyTheStream) {
  // Both requests share one connection; the second is still answered.
  std::string out;
  std::string log = CaptureStderr([&] {
    out = Curl("--http2 " + Url("/throw") + " " + Url("/small") + " -w ' %{http_code}'");
  });
  EXPECT_NE(out.find("{\"status\":\"ok\"} 200"), std::string::npos) << out;
  EXPECT_NE(log.find(" http2: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantro::http

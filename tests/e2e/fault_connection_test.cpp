// Clients that leave at the wrong moment or stay without asking anything:
// connections dropped (closed or reset) mid-request and mid-answer, over
// HTTP/1.1 and HTTP/2, and 1,000 idle connections held open while normal
// requests go on. The server keeps serving, and once the clients are gone it
// holds no more descriptors than before.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kPassword = "conn-pw-19fa";

// Reads until at least want bytes arrived (or the server closed).
std::string ReadSome(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Closing with SO_LINGER 0 sends RST instead of FIN: the server's next read
// or write fails with ECONNRESET/EPIPE rather than seeing an orderly end.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The server's open descriptors, split into sockets (the listener and one per
// connection) and everything else (files, pipes, standard streams).
struct Descriptors {
  int sockets = 0;
  int others = 0;
};

Descriptors OpenDescriptors(const Server& s) {
  Descriptors d;
  const std::string dir = "/proc/" + std::to_string(s.pid()) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return {-1, -1};
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile
    std::string_view t(target, static_cast<size_t>(n));
    ++(t.starts_with("socket:") ? d.sockets : d.others);
  }
  ::closedir(fds);
  return d;
}

// Connection threads notice a departed client on their own schedule: wait
// (without a time limit on the result) until only the listener is left, and
// give the other descriptors at that point.
// With othersExpected, also wait for the other descriptors to come back down
// to that count: a connection's socket may close a moment before the rest of
// its resources (on a loaded machine, noticeably).
Descriptors WaitForConnectionsClosed(const Server& s, int othersExpected = -1) {
  auto settled = [&](const Descriptors& d) {
    return d.sockets <= 1 && (othersExpected < 0 || d.others <= othersExpected);
  };
  Descriptors now = OpenDescriptors(s);
  for (int i = 0; i < 6000 && !settled(now); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = OpenDescriptors(s);
  }
  EXPECT_EQ(now.sockets, 1) << "connections still open";
  return now;
}

// The server's own descriptors once it is idle. Some runtimes (the address
// sanitizer's pipe probes, the first read of the time zone) hold a descriptor
// for a moment, so the least of several counts is the idle figure.
int IdleOthers(const Server& s) {
  int least = WaitForConnectionsClosed(s).others;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Descriptors d = OpenDescriptors(s);
    if (d.sockets <= 1) least = std::min(least, d.others);
  }
  return least;
}

void ExpectServing(const Server& s) {
  Response r = Fetch(s.base() + "/js/theme.js");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST(FaultConnection, ClientsLeavingMidRequestAndMidAnswer) {
  Server s({.tls = true});
  const int othersBefore = IdleOthers(s);

  // TLS: a client that connects and leaves during the handshake.
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectLoopback(s.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    i % 2 == 0 ? (void)::close(fd) : Reset(fd);
  }

  const std::string url = s.base();
  const std::string port = std::to_string(s.port());
  struct Case {
    const char* name;
    std::string command;
  };
  // Real clients cut off by the shell: head closes the pipe after a few
  // bytes of the answer, timeout kills an upload that never ends.
  const Case cases[] = {
      {"HTTP/2 answer cut after 100 bytes",
       "curl -sk --http2 " + url + "/css/bootstrap.min.css | head -c 100 >/dev/null"},
      {"HTTP/1.1 answer cut after 100 bytes",
       "curl -sk --http1.1 " + url + "/css/bootstrap.min.css | head -c 100 >/dev/null"},
      {"HTTP/2 ten streams cut", "curl -sk --http2 --parallel --parallel-immediate " +
                                     [&] {
                                       std::string urls;
                                       for (int i = 0; i < 10; ++i)
                                         urls += url + "/css/bootstrap.min.css?" +
                                                 std::to_string(i) + " ";
                                       return urls;
                                     }() +
                                     "| head -c 1000 >/dev/null"},
      {"HTTP/2 endless upload killed",
       "yes ' ' | timeout -s KILL 1 curl -sk --http2 -T - " + url + "/api/certs/delete"},
      {"HTTP/1.1 endless chunked upload killed",
       "yes ' ' | timeout -s KILL 1 curl -sk --http1.1 -T - " + url + "/api/certs/root"},
      {"TLS stream with a cut record",
       "printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n' | timeout -s KILL 1 openssl s_client -quiet "
       "-connect 127.0.0.1:" +
           port + " -alpn http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell(c.command);
    ExpectServing(s);
  }
  EXPECT_LE(WaitForConnectionsClosed(s, othersBefore).others, othersBefore);
}

TEST(FaultConnection, PlainClientsLeavingMidRequestAndMidAnswer) {
  Server s;
  const int othersBefore = IdleOthers(s);
  struct Case {
    const char* name;
    std::string sent;
    size_t readBeforeLeaving;  // bytes of answer to wait for
    bool reset;
  };
  const std::string big = "GET /css/bootstrap.min.css HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const Case cases[] = {
      {"half a request line", "GET /api/ce", 0, false},
      {"head without its end", "GET /api/certs HTTP/1.1\r\nHost: localhost\r\n", 0, true},
      {"body shorter than its length",
       "POST /api/certs/delete HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
       "1000000\r\n\r\n{\"dom",
       0, false},
      {"chunked body cut in a chunk",
       "POST /api/certs/root HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffff\r\n{\"Common",
       0, true},
      {"large answer, closed after its head", big, 100, false},
      {"large answer, reset after its head", big, 100, true},
      {"ten pipelined large answers, reset early",
       [&] {
         std::string ten;
         for (int i = 0; i < 10; ++i) ten += big;
         return ten;
       }(),
       5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectLoopback(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.sent));
    if (c.readBeforeLeaving > 0) {
      EXPECT_TRUE(ReadSome(fd, c.readBeforeLeaving).starts_with("HTTP/1.1 200 OK\r\n"));
    }
    c.reset ? Reset(fd) : (void)::close(fd);
    ExpectServing(s);
  }
  EXPECT_LE(WaitForConnectionsClosed(s, othersBefore).others, othersBefore);
}

// Half the connections never send a byte, half have had one keep-alive
// answer and wait; meanwhile root creation, issuance, listing, download and
// static files are served as usual.
TEST(FaultConnection, ThousandIdleConnectionsWhileServing) {
  constexpr size_t kIdle = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kIdle + 200) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;

  // Inherits the raised limit. The silent half must outlive the head deadline
  // while a slow (emulated) run opens the other connections.
  Server s({.extraConf = "HEAD_TIMEOUT=600\n"});
  const int othersBefore = IdleOthers(s);
  std::vector<int> idle;
  const std::string ask = "GET /api/certs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (size_t i = 0; i < kIdle; ++i) {
    int fd = ConnectLoopback(s.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    if (i % 2 == 1) {
      ASSERT_TRUE(SendAll(fd, ask));
      EXPECT_TRUE(ReadSome(fd, 1).starts_with("HTTP/1.1 200 OK")) << "connection " << i;
    }
  }

  auto post = [&](const std::string& path, const std::string& body) {
    return Fetch(s.base() + path, {.method = "POST", .body = body});
  };
  EXPECT_EQ(
      post("/api/certs/root", std::string(R"({"KeyPassword":")") + kPassword + R"("})").status,
      200);
  Response made = post("/api/certs/create", std::string(R"({"dns":["idle.example"],"password":")") +
                                                kPassword + R"("})");
  EXPECT_EQ(made.status, 200) << made.body;
  Response list = Fetch(s.base() + "/api/certs");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("domain":"idle.example")"), std::string::npos);
  EXPECT_EQ(Fetch(s.base() + "/api/certs/download/?domain=idle.example").status, 200);
  EXPECT_EQ(Fetch(s.base() + "/css/bootstrap.min.css").status, 200);

  // The waiting keep-alive connections are still usable.
  for (size_t i = 1; i < kIdle; i += 100) {
    ASSERT_TRUE(SendAll(idle[i], ask));
    EXPECT_TRUE(ReadSome(idle[i], 1).starts_with("HTTP/1.1 200 OK")) << "connection " << i;
  }
  EXPECT_GE(OpenDescriptors(s).sockets, static_cast<int>(kIdle) + 1);
  for (int fd : idle) ::close(fd);
  EXPECT_LE(WaitForConnectionsClosed(s, othersBefore).others, othersBefore);
  ExpectServing(s);
}

}  // namespace
}  // namespace vantro::test

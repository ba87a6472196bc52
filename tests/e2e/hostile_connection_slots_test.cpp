// Connection slots under idle sockets from many addresses: each address stays
// under its own cap, yet together they reach MAX_CONNECTIONS. A newcomer then
// takes the place of the oldest connection that has sent nothing, so a client
// with a complete request is served at once, while a connection with a
// request in hand is never closed for room.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

using namespace std::chrono_literals;

// Reads on fd give up after 10 s.
void BoundReads(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One request on its own connection from source; the status line, or "".
std::string StatusLine(int port, const char* source) {
  int fd = ConnectLoopbackFrom(port, source);
  if (fd < 0) return "connect failed";
  BoundReads(fd);
  SendAll(fd, "GET /api/certs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string answer;
  char buf[4096];
  for (ssize_t n;
       answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(HostileConnectionSlots, IdleSocketsFromManyAddressesGiveWay) {
  Server s({.extraConf =
                "HEAD_TIMEOUT=60\nIDLE_TIMEOUT=60\nPROGRESS_TIMEOUT=60\nMAX_CONNECTIONS=100\n"});
  ASSERT_EQ(StatusLine(s.port(), "127.0.0.1"), "HTTP/1.1 200 OK");
  const long idleThreads = SettleThreads(s, 1);
  const int port = s.port();
  // A request in hand: its body is still to come, so its handler waits.
  int busy = ConnectLoopbackFrom(port, "127.0.0.20");
  ASSERT_GE(busy, 0);
  BoundReads(busy);
  ASSERT_TRUE(SendAll(busy,
                      "POST /api/certs/delete HTTP/1.1\r\nHost: localhost\r\n"
                      "Content-Length: 100\r\n\r\n{\"domain\""));
  // 17 addresses × 6 silent sockets: 102, each address far under its own cap.
  std::vector<int> idle;
  std::vector<std::string> sources;
  for (int a = 2; a <= 18; ++a) sources.push_back("127.0.0." + std::to_string(a));
  for (int i = 0; i < 6; ++i) {
    for (const std::string& source : sources) {
      int fd = ConnectLoopbackFrom(port, source.c_str());
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
    }
  }
  // Each newcomer over the total closed the oldest silent socket.
  EXPECT_TRUE(EndedByServer(idle[0], 10s));
  EXPECT_TRUE(EndedByServer(idle[1], 10s));
  EXPECT_EQ(StillOpen({idle.end() - 50, idle.end()}), 50);

  // Complete requests are served at once, every time, from a flooding
  // address, a fresh one and the local proxy address alike.
  for (int i = 0; i < 30; ++i) {
    const char* source = i % 3 == 0 ? "127.0.0.2" : i % 3 == 1 ? "127.0.0.19" : "127.0.0.1";
    EXPECT_EQ(StatusLine(port, source), "HTTP/1.1 200 OK") << "request " << i << " from " << source;
  }
  EXPECT_EQ(StillOpen({busy}), 1) << "a connection with a request in hand was closed for room";
  EXPECT_LE(ProcStatus(s, "Threads"), idleThreads + 100 + 16 + 4);

  // Its body completes and it is answered.
  ASSERT_TRUE(SendAll(busy, ":\"x.example\"}" + std::string(100 - 9 - 13, ' ')));
  char buf[256] = {};
  ssize_t n = ::recv(busy, buf, sizeof buf - 1, 0);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 ")) << buf;
  ::close(busy);
  for (int fd : idle) ::close(fd);
  EXPECT_LE(SettleThreads(s, idleThreads), idleThreads);
  EXPECT_EQ(StatusLine(port, "127.0.0.1"), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace vantro::test

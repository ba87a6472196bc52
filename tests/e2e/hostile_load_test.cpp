// The engine under hostile load: slow and silent clients are cut off by their
// deadlines (shortened here to about a second), connection caps refuse at once
// instead of stalling the accept queue, HTTP/2 abuse resets a stream or ends
// one connection, oversized bodies and heads are refused, and expensive work is
// not multiplied. Throughout, a well-behaved client is served, and the
// server's threads and memory come back to where they were.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident sizes say nothing under a sanitizer or an emulator (harness).
const bool kMemoryFigures = MemoryFiguresApply();

constexpr const char* kShortDeadlines =
    "HEAD_TIMEOUT=1\nIDLE_TIMEOUT=1.5\nTLS_HANDSHAKE_TIMEOUT=1\nPROGRESS_TIMEOUT=1\n";
constexpr const char* kLongDeadlines =
    "HEAD_TIMEOUT=60\nIDLE_TIMEOUT=60\nTLS_HANDSHAKE_TIMEOUT=60\nPROGRESS_TIMEOUT=60\n";

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Everything the server sends until it closes (at most 5 s); closes fd.
std::string ReadUntilClosed(int fd) {
  std::string answer;
  char buf[4096];
  for (auto end = Clock::now() + 5s; Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A normal request on its own connection, from the given source address.
std::string RawGet(int port, const char* source) {
  int fd = ConnectLoopbackFrom(port, source);
  if (fd < 0) return "connect failed";
  SendAll(fd, "GET /api/certs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return ReadUntilClosed(fd);
}

// Runs a raw HTTP/2 client scenario of h2_hostile.py; returns its output.
std::string H2(const Server& s, const std::string& scenario, const std::string& arg = "") {
  std::string out;
  Shell("timeout 60 /usr/bin/python3 " VANTRO_SOURCE_DIR "/tests/e2e/h2_hostile.py " + scenario +
            " " + std::to_string(s.port()) + " " + arg + " </dev/null",
        &out);
  return out;
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

// Half heads, a head that trickles in byte by byte, a kept-alive connection
// that stays quiet and a body that stops halfway are all cut off, while a
// normal client is served; the connection threads then go away.
TEST(HostileLoad, SlowClientsAreCutOffByTheirDeadlines) {
  // The head deadline leaves time to see all 200 held, even on a loaded machine.
  Server s({.extraConf = "HEAD_TIMEOUT=3\nIDLE_TIMEOUT=1.5\nPROGRESS_TIMEOUT=1\n"});
  ASSERT_EQ(Fetch(s.base() + "/api/certs").status, 200);
  const long idleThreads = SettleThreads(s, 1);

  std::vector<int> halfHeads;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectLoopback(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/certs HTTP/1.1\r\nHost: localhost\r\n"));
    halfHeads.push_back(fd);
  }
  int trickle = ConnectLoopback(s.port());
  int quiet = ConnectLoopback(s.port());
  int stalledBody = ConnectLoopback(s.port());
  ASSERT_TRUE(SendAll(quiet, "GET /api/certs HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(SendAll(stalledBody,
                      "POST /api/certs/delete HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n"
                      "{\"domain\""));
  // Every connection is held by a thread of its own until its deadline.
  long busy = ProcStatus(s, "Threads");
  for (auto end = Clock::now() + 2s; busy < idleThreads + 200 && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    busy = std::max(busy, ProcStatus(s, "Threads"));
  }
  EXPECT_GE(busy, idleThreads + 150);
  EXPECT_EQ(Fetch(s.base() + "/api/certs").status, 200);  // served meanwhile

  // A byte every 100 ms is progress, but the head never completes.
  const std::string head = "GET /api/certs HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  bool trickleCut = false;
  for (size_t i = 0; i < 100 && !trickleCut; ++i) {
    if (!SendAll(trickle, i < head.size() ? head.substr(i, 1) : "a")) trickleCut = true;
    pollfd p{trickle, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) trickleCut = true;
  }
  EXPECT_TRUE(trickleCut) << "a head trickling in for 10 s was not cut off";

  for (int fd : halfHeads) EXPECT_TRUE(EndedByServer(fd, 10s));
  EXPECT_TRUE(EndedByServer(quiet, 10s));
  EXPECT_TRUE(EndedByServer(stalledBody, 10s));
  CloseAll(halfHeads);
  for (int fd : {trickle, quiet, stalledBody}) ::close(fd);
  EXPECT_LE(SettleThreads(s, idleThreads), idleThreads);
  EXPECT_EQ(Fetch(s.base() + "/api/certs").status, 200);
}

// Silent connections and half a ClientHello do not hold a TLS server's
// threads; HTTP/2 clients are served meanwhile.
TEST(HostileLoad, TlsHandshakesHaveADeadline) {
  Server s({.tls = true, .extraConf = kShortDeadlines});
  ASSERT_EQ(Fetch(s.base() + "/api/certs", {.http2 = true}).status, 200);
  const long idleThreads = SettleThreads(s, 1);
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = ConnectLoopback(s.port());
    ASSERT_GE(fd, 0);
    // A TLS record header announcing a 512-byte handshake, and only a part of it.
    if (i % 2 == 1) {
      ASSERT_TRUE(SendAll(fd, std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)));
    }
    fds.push_back(fd);
  }
  Response r = Fetch(s.base() + "/api/certs", {.http2 = true});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.httpVersion, 20);
  for (int fd : fds) EXPECT_TRUE(EndedByServer(fd, 5s));
  CloseAll(fds);
  EXPECT_LE(SettleThreads(s, idleThreads), idleThreads);
  EXPECT_NE(s.Stderr().find(": i/o timeout\n"), std::string::npos);
}

// MAX_CONNECTIONS and the per-address cap close surplus connections at once
// (the total, when every connection has a request in hand: else a newcomer
// takes the place of an idle one, see hostile_connection_slots_test.cpp); the
// accept queue never stalls, and clients from other addresses (or once
// connections are gone) are served.
TEST(HostileLoad, ConnectionCapsRefuseAtOnce) {
  Server s({.extraConf = std::string(kLongDeadlines) + "MAX_CONNECTIONS=100\n"});
  // A request whose body is still to come: its handler waits for it.
  auto busy = [&](const char* source) {
    int fd = ConnectLoopbackFrom(s.port(), source);
    if (fd >= 0) {
      SendAll(fd,
              "POST /api/certs/delete HTTP/1.1\r\nHost: localhost\r\n"
              "Content-Length: 100\r\n\r\n{");
    }
    return fd;
  };
  std::vector<int> held;
  // One address: 64 connections are kept, more are closed.
  for (int i = 0; i < 70; ++i) {
    int fd = busy("127.0.0.2");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  EXPECT_EQ(StillOpen({held.begin(), held.begin() + 64}), 64);
  for (size_t i = 64; i < held.size(); ++i) {
    EXPECT_TRUE(EndedByServer(held[i], 10s)) << "connection " << i;
  }
  EXPECT_NE(RawGet(s.port(), "127.0.0.3").find("HTTP/1.1 200 OK"), std::string::npos);

  // The total: 64 + 36 from other addresses fill it; the next one, even from
  // a fresh address, is closed; after some leave, clients are served again.
  // The slot of the connection just served comes back a moment after its
  // answer, so a filler may be refused meanwhile: replace those until all 36
  // stay open.
  std::vector<int> fill;
  for (int round = 0; round < 50 && fill.size() < 36; ++round) {
    while (fill.size() < 36) fill.push_back(busy("127.0.0.4"));
    std::this_thread::sleep_for(300ms);
    std::vector<pollfd> polls;
    for (int fd : fill) polls.push_back({fd, POLLIN, 0});
    ASSERT_GE(::poll(polls.data(), polls.size(), 0), 0);
    fill.clear();
    for (const pollfd& p : polls) {
      if (p.revents == 0) {
        fill.push_back(p.fd);
      } else {
        ::close(p.fd);
      }
    }
  }
  ASSERT_EQ(fill.size(), 36u);
  held.insert(held.end(), fill.begin(), fill.end());
  int over = ConnectLoopbackFrom(s.port(), "127.0.0.5");
  EXPECT_TRUE(EndedByServer(over, 10s));
  ::close(over);
  ::close(held.back());
  held.pop_back();
  std::string answer;
  for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    answer = RawGet(s.port(), "127.0.0.5");
    if (answer.find("HTTP/1.1 200 OK") != std::string::npos) break;
  }
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
  CloseAll(held);
}

// With a descriptor limit of 300, 310 silent connections do not make accepting
// fail: the cap follows the limit, the surplus is closed at once, and a normal
// client is served once the deadline has cut the silent ones off. A soft limit
// below the hard one is raised at start.
TEST(HostileLoad, DescriptorLimitCapsConnections) {
  {
    Server raised({.wrapper = "prlimit --nofile=300:4096"});
    std::ifstream limits("/proc/" + std::to_string(raised.pid()) + "/limits");
    std::stringstream text;
    text << limits.rdbuf();
    EXPECT_NE(text.str().find("Max open files            4096                 4096"),
              std::string::npos)
        << text.str();
  }
  Server s({.extraConf = "HEAD_TIMEOUT=5\n", .wrapper = "prlimit --nofile=300"});
  std::vector<int> fds;
  for (int i = 0; i < 310; ++i) {
    int fd = ConnectLoopback(s.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Long before the head deadline, the surplus is closed (a loaded machine
  // may take a moment to accept them all).
  int open = StillOpen(fds);
  for (auto end = Clock::now() + 3s; open > 300 - 64 && Clock::now() < end;) {
    open = StillOpen(fds);
  }
  EXPECT_LE(open, 300 - 64);
  for (int fd : fds) EXPECT_TRUE(EndedByServer(fd, 10s));
  CloseAll(fds);
  EXPECT_EQ(Fetch(s.base() + "/api/certs").status, 200);
  EXPECT_EQ(s.Stderr().find("too many open files"), std::string::npos) << s.Stderr();
}

// HTTP/2: the header list limit is advertised and a stream over it is reset
// while its connection answers the next request; rapid resets and endless
// CONTINUATION frames end the connection; a request reset in the same write
// as its body never runs; 250 streams that never send their body are refused
// by the head deadline, and their threads go away.
TEST(HostileLoad, Http2Abuse) {
  Server s({.tls = true, .extraConf = kShortDeadlines});
  ASSERT_EQ(Fetch(s.base() + "/api/certs", {.http2 = true}).status, 200);
  const long idleThreads = SettleThreads(s, 1);
  const long peakBefore = ProcStatus(s, "VmHWM");

  std::string out = H2(s, "header-list");
  EXPECT_TRUE(Has(out, "advertised=65536")) << out;
  EXPECT_TRUE(Has(out, "reset=1")) << out;
  EXPECT_TRUE(Has(out, "then=200")) << out;
  // 4,000 copies of a 4 KB field: 16 MB if the server kept them.
  if (kMemoryFigures) {
    EXPECT_LT(ProcStatus(s, "VmHWM") - peakBefore, 4 * 1024);
  }

  out = H2(s, "rapid-reset", "1000");
  EXPECT_TRUE(Has(out, "goaway=True")) << out;
  out = H2(s, "continuation-flood", "40");
  EXPECT_TRUE(Has(out, "ended=True")) << out;

  ASSERT_EQ(Shell("mkdir '" + s.store() + "/kept.example' '" + s.store() + "/gone.example'"), 0);
  out = H2(s, "reset-before-handler", "kept.example");
  EXPECT_TRUE(Has(out, "then=200")) << out;
  EXPECT_TRUE(Exists(s.store() + "/kept.example"));
  out = H2(s, "delete", "gone.example");  // the same request, not reset, does delete
  EXPECT_TRUE(Has(out, "status=200")) << out;
  EXPECT_FALSE(Exists(s.store() + "/gone.example"));

  // The helper waits on its standard input while the streams are open.
  std::unique_ptr<FILE, decltype(&pclose)> silent(
      popen(("timeout 60 /usr/bin/python3 " VANTRO_SOURCE_DIR "/tests/e2e/h2_hostile.py "
             "silent-posts " +
             std::to_string(s.port()) + " 250 > " + s.dir() + "/silent.out")
                .c_str(),
            "w"),
      &pclose);
  ASSERT_TRUE(silent);
  for (auto end = Clock::now() + 10s;
       ReadFile(s.dir() + "/silent.out").find("open") == std::string::npos && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  Response r = Fetch(s.base() + "/api/certs", {.http2 = true});
  EXPECT_EQ(r.status, 200) << r.error;
  std::fputs("\n", silent.get());
  std::fflush(silent.get());
  silent.reset();
  out = ReadFile(s.dir() + "/silent.out");
  EXPECT_TRUE(Has(out, "ended=250")) << out;
  EXPECT_TRUE(Has(out, "then=200")) << out;
  EXPECT_LE(SettleThreads(s, idleThreads), idleThreads);
}

// Bodies over 1 MiB without a declared length are refused as they stream in;
// 80 unterminated 1 MiB heads hold no more than the large-head budget and go
// when their deadline passes.
TEST(HostileLoad, LargeBodiesAndHeadsAreBounded) {
  Server s({.extraConf = kShortDeadlines});
  ASSERT_EQ(Fetch(s.base() + "/api/certs").status, 200);
  const long rssBefore = ProcStatus(s, "VmRSS");

  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  std::string chunk(64 * 1024, ' ');
  std::string chunked =
      "POST /api/certs/delete HTTP/1.1\r\nHost: localhost\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 32; ++i) chunked += "10000\r\n" + chunk + "\r\n";
  SendAll(fd, chunked);  // the server may stop reading once it has answered
  const std::string answer = ReadUntilClosed(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << answer;
  EXPECT_NE(answer.find("\r\n\r\nrequest body too large\n"), std::string::npos) << answer;

  std::vector<int> heads;
  // 80 MiB of heads against a 64 MiB budget: some are refused (431).
  const std::string bigHead = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1 << 20, 'a');
  for (int i = 0; i < 80; ++i) {
    int h = ConnectLoopback(s.port());
    ASSERT_GE(h, 0);
    SendAll(h, bigHead);
    heads.push_back(h);
  }
  for (int h : heads) EXPECT_TRUE(EndedByServer(h, 5s));
  const long rssHeld = ProcStatus(s, "VmHWM");
  if (kMemoryFigures) {
    EXPECT_LT(rssHeld - rssBefore, 96 * 1024) << "KiB held by 80 MiB of unfinished heads";
  }
  CloseAll(heads);
  EXPECT_EQ(Fetch(s.base() + "/api/certs").status, 200);
  std::this_thread::sleep_for(500ms);
  if (kMemoryFigures) {
    EXPECT_LT(ProcStatus(s, "VmRSS") - rssBefore, 16 * 1024);
  }
  std::cout << "[ figures  ] resident " << rssBefore << " KiB idle, peak " << rssHeld
            << " KiB with 80 unfinished 1 MiB heads, " << ProcStatus(s, "VmRSS") << " KiB after\n";
}

// Server CPU time in seconds (user + system), from /proc/PID/stat.
double CpuSeconds(const Server& s) {
  std::ifstream stat("/proc/" + std::to_string(s.pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With a root in place, creating it again is refused before a 4096-bit key is
// generated: 20 refusals cost less CPU than two such keys.
TEST(HostileLoad, ExistingRootIsRefusedBeforeKeyGeneration) {
  Server s;
  const std::string body = R"({"KeyPassword":"correct horse battery"})";
  ASSERT_EQ(Post(s, "/api/certs/root", body).status, 200);
  const double before = CpuSeconds(s);
  for (int i = 0; i < 20; ++i) {
    Response r = Post(s, "/api/certs/root", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "certificate already exists\n");
  }
  EXPECT_LT(CpuSeconds(s) - before, 0.5);
}

// Many issuances at once are queued on the bounded pool; what does not fit is
// answered 503 with Retry-After, never with a failure of another kind, and the
// server issues normally afterwards.
TEST(HostileLoad, IssuanceFloodIsQueuedOrRefused) {
  Server s;
  const std::string password = "correct horse battery";
  ASSERT_EQ(Post(s, "/api/certs/root", R"({"KeyPassword":")" + password + R"("})").status, 200);
  constexpr int kClients = 120;
  std::vector<Response> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = Post(
          s, "/api/certs/create",
          R"({"dns":["n)" + std::to_string(i) + R"(.example"],"password":")" + password + R"("})");
    });
  }
  for (auto& t : clients) t.join();
  int ok = 0, busy = 0;
  for (const Response& r : answers) {
    if (r.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(r.status, 503) << r.body << r.error;
      EXPECT_EQ(r.body, "server busy, try again later\n");
      EXPECT_EQ(r.Header("Retry-After"), "1");
      ++busy;
    }
  }
  EXPECT_GT(ok, 0);
  std::cout << "[ figures  ] " << ok << " issued, " << busy << " refused as busy of " << kClients
            << " at once\n";
  EXPECT_EQ(
      Post(s, "/api/certs/create", R"({"dns":["after.example"],"password":")" + password + R"("})")
          .status,
      200);
}

}  // namespace
}  // namespace vantro::test

// HTTP/2 stream handlers under clients that open streams and stall their
// bodies: a stream holds no handler thread until its body begins, and once it
// has, each connection and each client address gets only a share of the
// handlers. A browser-like client (libcurl and nghttp over HTTP/2) is served
// throughout, and the threads and memory come back afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The shares of http/limits.h, as a client sees them.
constexpr long kPerConnection = 32;
constexpr long kPerClient = 128;
constexpr int kStreams = 250;

// One attacking address: h2_hostile.py stalled-bodies, waiting on its standard
// input while its streams are open.
class Attack {
 public:
  Attack(const Server& s, const std::string& source, int connections, int bytes, int pad)
      : out_(s.dir() + "/attack-" + source + ".out") {
    const std::string arg = source + "," + std::to_string(connections) + "," +
                            std::to_string(kStreams) + "," + std::to_string(bytes) + "," +
                            std::to_string(pad);
    pipe_.reset(popen(("timeout 120 /usr/bin/python3 " VANTRO_SOURCE_DIR
                       "/tests/e2e/h2_hostile.py stalled-bodies " +
                       std::to_string(s.port()) + " " + arg + " > " + out_)
                          .c_str(),
                      "w"));
  }
  bool Opened() const {
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (ReadFile(out_).find("open\n") != std::string::npos) return true;
    }
    return false;
  }
  // Lets the client read what the server did and reports it.
  std::string Finish() {
    std::fputs("\n", pipe_.get());
    std::fflush(pipe_.get());
    pipe_.reset();
    return ReadFile(out_);
  }

 private:
  std::string out_;
  std::unique_ptr<FILE, decltype(&pclose)> pipe_{nullptr, &pclose};
};

// The legitimate client: libcurl and nghttp, each over HTTP/2 with TLS.
void ExpectServed(const Server& s) {
  Response r = Fetch(s.base() + "/api/certs", {.http2 = true});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.httpVersion, 20);
  std::string out;
  EXPECT_EQ(Shell("timeout 20 nghttp -nv " + s.base() + "/css/bootstrap.min.css 2>&1", &out), 0);
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out.substr(0, 2000);
}

TEST(HostileH2Slots, StalledBodiesLeaveHandlersToOthers) {
  constexpr int kAny = 1 << 30;
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    int connections;             // from each source
    int bytes;                   // of each body before it stalls
    int pad;                     // bytes of an extra header field in each head
    long maxHandlers;            // handler threads the attack may hold
    int minRefused, maxRefused;  // streams refused at once, for want of room
  };
  const Case kCases[] = {
      // Bodies that never begin hold no handler at all.
      {"silent bodies, one address", {"127.0.0.2"}, 5, 0, 0, 0, 0, 0},
      // Their heads wait in 512 KiB per connection: about 55 heads of 9.5 KiB
      // (with the record) wait, the rest are refused.
      {"silent bodies with large heads", {"127.0.0.2"}, 1, 0, 8192, 0, 185, 200},
      // Begun bodies: the client's share, whatever its connections. Streams
      // queued behind stalled handlers may outwait their own deadline on a
      // slow machine and be refused then: any count of those is sound.
      {"begun bodies, one address", {"127.0.0.2"}, 5, 1, 0, kPerClient, 0, kAny},
      {"begun bodies, two addresses", {"127.0.0.2", "127.0.0.3"}, 5, 1, 0, 2 * kPerClient, 0,
       kAny},
      // 127.0.0.1 stands for a local proxy's many clients: per connection only.
      {"begun bodies, loopback proxy address", {"127.0.0.1"}, 5, 1, 0, 5 * kPerConnection, 0,
       kAny},
  };
  // Deadlines long enough to look at the server while every stream is held.
  Server s({.tls = true,
            .extraConf = "HEAD_TIMEOUT=4\nPROGRESS_TIMEOUT=4\nIDLE_TIMEOUT=60\n"
                         "TLS_HANDSHAKE_TIMEOUT=10\n"});
  ExpectServed(s);
  const long idleThreads = SettleThreads(s, 1);
  const long rssIdle = ProcStatus(s, "VmRSS");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Attack>> attacks;
    for (const std::string& source : c.sources) {
      attacks.push_back(std::make_unique<Attack>(s, source, c.connections, c.bytes, c.pad));
    }
    for (auto& a : attacks) ASSERT_TRUE(a->Opened());
    // The handlers the attack can get start at once; look at the threads for
    // a moment (a connection thread each, and the handlers).
    const long connections = c.connections * static_cast<long>(c.sources.size());
    const long expected = idleThreads + connections + c.maxHandlers / 2;
    long peak = 0;
    auto end = Clock::now() + 10s;
    for (; Clock::now() < end && peak < expected; std::this_thread::sleep_for(20ms)) {
      peak = std::max(peak, ProcStatus(s, "Threads"));
    }
    for (end = Clock::now() + 500ms; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      peak = std::max(peak, ProcStatus(s, "Threads"));
    }
    // A few threads of the legitimate clients and the pool may come and go.
    EXPECT_LE(peak, idleThreads + connections + c.maxHandlers + 8);
    if (c.maxHandlers > 0) {
      EXPECT_GE(peak, expected) << "the attack never got its share";
    }
    ExpectServed(s);
    if (MemoryFiguresApply()) {
      EXPECT_LT(ProcStatus(s, "VmRSS") - rssIdle, 48 * 1024) << "KiB held during the attack";
    }
    for (auto& a : attacks) {
      const std::string out = a->Finish();
      // Every stream is answered or refused by a deadline; the connection
      // itself still answers.
      EXPECT_NE(out.find("ended=" + std::to_string(c.connections * kStreams) + "\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("then=" + std::to_string(c.connections) + "\n"), std::string::npos) << out;
      const size_t at = out.find("refused=");
      ASSERT_NE(at, std::string::npos) << out;
      const int refused = std::atoi(out.c_str() + at + 8);
      EXPECT_GE(refused, c.minRefused) << out;
      EXPECT_LE(refused, c.maxRefused) << out;
    }
    EXPECT_LE(SettleThreads(s, idleThreads), idleThreads);
    ExpectServed(s);
  }
  if (MemoryFiguresApply()) {
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(ProcStatus(s, "VmRSS") - rssIdle, 16 * 1024) << "KiB kept after the attacks";
  }
  std::cout << "[ figures  ] resident " << rssIdle << " KiB idle, peak " << ProcStatus(s, "VmHWM")
            << " KiB, " << ProcStatus(s, "VmRSS") << " KiB after\n";
}

}  // namespace
}  // namespace vantro::test

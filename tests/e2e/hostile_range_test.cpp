// Byte ranges of the page's files by the real binary, over HTTP/1.1 and over
// HTTP/2 with TLS: ordinary single and multiple ranges answered exactly,
// overlapping and touching ones joined, too many or too large ones answered
// with the whole file. Then the attack that made multipart answers expensive:
// 64 connections each asking for 200,000 ranges in an 800 KB header, while
// the server's memory stays bounded and a normal client is served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident sizes say nothing under a sanitizer or an emulator (harness).
const bool kMemoryFigures = MemoryFiguresApply();

// The most parts a multipart answer has (kMaxRanges of http/static.h).
constexpr int kMaxParts = 16;

// first-last, both inclusive.
using Part = std::pair<uint64_t, uint64_t>;

struct Case {
  std::string name;
  std::string file;    // below the page's root
  std::string ranges;  // after "bytes="
  int status;
  std::vector<Part> parts;  // for 206, in answer order
};

// count one-byte ranges with a byte between them: "0-0,2-2,4-4,…".
std::string Separate(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  return text;
}

std::vector<Part> SeparateParts(int count) {
  std::vector<Part> parts;
  for (uint64_t i = 0; i < static_cast<uint64_t>(count); ++i) parts.emplace_back(2 * i, 2 * i);
  return parts;
}

std::string Repeated(const std::string& range, int count) {
  std::string text = range;
  for (int i = 1; i < count; ++i) text += "," + range;
  return text;
}

std::vector<Case> Cases() {
  const uint64_t js = PageFile("js/theme.js").size();
  return {
      // Ordinary requests, answered as they always were.
      {"one range", "js/theme.js", "0-9", 206, {{0, 9}}},
      {"an open range", "js/theme.js", "10-", 206, {{10, js - 1}}},
      {"a suffix", "js/theme.js", "-7", 206, {{js - 7, js - 1}}},
      {"two ranges", "js/theme.js", "0-0,5-5", 206, {{0, 0}, {5, 5}}},
      {"separate ranges keep the header's order",
       "js/theme.js",
       "20-29,-3,0-1",
       206,
       {{20, 29}, {js - 3, js - 1}, {0, 1}}},
      {"a gap of one byte keeps two parts", "js/theme.js", "0-4,6-9", 206, {{0, 4}, {6, 9}}},
      {"the most parts", "js/theme.js", Separate(kMaxParts), 206, SeparateParts(kMaxParts)},
      {"lengths past the size: the whole file", "js/theme.js", "0-,0-", 200, {}},
      // Overlapping and touching ranges are joined, in ascending order.
      {"the same byte twice", "js/theme.js", "0-0,0-0", 206, {{0, 0}}},
      {"overlapping", "js/theme.js", "0-9,5-14", 206, {{0, 14}}},
      {"touching, given backwards", "js/theme.js", "10-19,0-9", 206, {{0, 19}}},
      {"joined ones among separate ones", "js/theme.js", "30-39,0-4,2-9", 206, {{0, 9}, {30, 39}}},
      {"a suffix touching a range",
       "js/theme.js",
       "-5," + std::to_string(js - 10) + "-" + std::to_string(js - 6),
       206,
       {{js - 10, js - 1}}},
      // Many ranges.
      {"one part too many: the whole file", "js/theme.js", Separate(kMaxParts + 1), 200, {}},
      {"5,000 copies of one byte", "css/bootstrap.min.css", Repeated("0-0", 5000), 206, {{0, 0}}},
      {"5,000 copies of a range past the size", "js/theme.js", Repeated("0-99", 5000), 200, {}},
  };
}

// The expected body of a 206 answer; for several parts, with the boundary the
// answer names.
std::string Expected(const Response& r, const std::string& file, const std::vector<Part>& parts,
                     const std::string& type) {
  if (parts.size() == 1) return file.substr(parts[0].first, parts[0].second - parts[0].first + 1);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string ct = r.Header("content-type");
  if (!ct.starts_with(prefix)) return "<no multipart type: " + ct + ">";
  const std::string b = ct.substr(prefix.size());
  std::string body;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto [first, last] = parts[i];
    body += (i ? "\r\n--" : "--") + b + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
            std::to_string(last) + "/" + std::to_string(file.size()) + "\r\nContent-Type: " + type +
            "\r\n\r\n" + file.substr(first, last - first + 1);
  }
  return body + "\r\n--" + b + "--\r\n";
}

std::string TypeOf(const std::string& file) {
  return file.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
}

class RangeRules : public ::testing::TestWithParam<bool> {};

TEST_P(RangeRules, Table) {
  const bool http2 = GetParam();
  Server server({.tls = http2});
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = PageFile(c.file);
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      Response r =
          Fetch(server.base() + "/" + c.file,
                {.method = method, .headers = {"Range: bytes=" + c.ranges}, .http2 = http2});
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.httpVersion, http2 ? 20 : 11);
      ASSERT_EQ(r.status, c.status);
      EXPECT_EQ(r.Header("accept-ranges"), "bytes");
      std::string want = file;
      if (c.status == 200) {
        EXPECT_EQ(r.Header("content-type"), TypeOf(c.file));
        EXPECT_FALSE(r.HasHeader("content-range"));
      } else if (c.parts.size() == 1) {
        EXPECT_EQ(r.Header("content-type"), TypeOf(c.file));
        EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.parts[0].first) + "-" +
                                                 std::to_string(c.parts[0].second) + "/" +
                                                 std::to_string(file.size()));
        want = Expected(r, file, c.parts, TypeOf(c.file));
      } else {
        EXPECT_FALSE(r.HasHeader("content-range"));
        want = Expected(r, file, c.parts, TypeOf(c.file));
      }
      EXPECT_EQ(r.Header("content-length"), std::to_string(want.size()));
      if (method == "HEAD") {
        EXPECT_EQ(r.body, "");
        continue;
      }
      // Sizes first, so a mismatch does not print a whole style sheet.
      ASSERT_EQ(r.body.size(), want.size());
      EXPECT_TRUE(r.body == want);
    }
  }
  EXPECT_EQ(server.Stderr().find("panic"), std::string::npos) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Protocols, RangeRules, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2Tls" : "Http11"; });

// Reads one answer from fd within 60 s (an emulated or sanitized server is
// slow); returns its status (0 when the connection ended or stalled first)
// and adds its body's size to bodyBytes. An answer without a Content-Length
// (a refusal that closes) ends the reading.
int ReadAnswer(int fd, std::string& pending, uint64_t& bodyBytes) {
  const auto end = Clock::now() + 60s;
  auto fill = [&] {
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return 0;
  }
  const std::string head = pending.substr(0, headEnd);
  pending.erase(0, headEnd + 4);
  if (head.size() < 12) return 0;
  const int status = std::atoi(head.substr(9, 3).c_str());
  size_t cl = head.find("\r\nContent-Length: ");
  if (cl == std::string::npos) return status;
  uint64_t length = std::stoull(head.substr(cl + 18));
  while (pending.size() < length) {
    bodyBytes += pending.size();
    length -= pending.size();
    pending.clear();
    if (!fill()) return 0;
  }
  bodyBytes += length;
  pending.erase(0, length);
  return status;
}

// 64 connections from four addresses, each asking three times for 200,000
// ranges of the style sheet in an 800 KB header, half as copies of "0-0"
// (joined into one byte), half as separate ranges (answered with the whole
// file). Before, each such answer was a 22 MB multipart body built in memory;
// now memory grows by no more than the request heads themselves (capped by
// the large-head budget), and a normal client is served meanwhile.
TEST(HostileRange, ManyRangesCostNoMoreThanTheFile) {
  Server s;
  const std::string css = PageFile("css/bootstrap.min.css");
  ASSERT_GT(css.size(), 200000u);  // so 200,000 one-byte ranges are not past its size
  ASSERT_EQ(Fetch(s.base() + "/css/bootstrap.min.css").status, 200);
  const auto storeBefore = Snapshot(s.store());
  const long rssBefore = ProcStatus(s, "VmRSS");

  const std::string copies = Repeated("0-0", 200000);
  std::string separate = "0-0";
  for (uint64_t i = 2; separate.size() < copies.size(); i += 2) {
    separate += "," + std::to_string(i) + "-" + std::to_string(i);
  }
  auto request = [](const std::string& ranges) {
    return "GET /css/bootstrap.min.css HTTP/1.1\r\nHost: localhost\r\nRange: bytes=" + ranges +
           "\r\n\r\n";
  };
  const std::string joined = request(copies);
  const std::string whole = request(separate);

  constexpr int kConnections = 64;
  constexpr int kRounds = 3;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // Heads this large draw on the engine's large-head budget, which may refuse
  // some with 431 when many arrive at once: a refusal is a cheap answer too.
  std::atomic<int> answered206{0}, answered200{0}, refused{0}, failed{0};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kConnections; ++i) {
    attackers.emplace_back([&, i] {
      int fd = ConnectLoopbackFrom(s.port(), sources[i % 4]);
      if (fd < 0) {
        ++failed;
        return;
      }
      std::string pending;
      uint64_t body = 0;
      for (int round = 0; round < kRounds; ++round) {
        SendAll(fd, i % 2 ? whole : joined);  // a refusal may close before all is sent
        int status = ReadAnswer(fd, pending, body);
        if (status == 206) {
          ++answered206;
        } else if (status == 200) {
          ++answered200;
        } else if (status == 431) {
          ++refused;
          break;
        } else {
          ++failed;
          break;
        }
      }
      bytes += body;
      ::close(fd);
    });
  }
  // A normal client meanwhile, and a normal range request.
  int normal = 0;
  for (int i = 0; i < 5; ++i) {
    normal += Fetch(s.base() + "/api/certs").status == 200 ? 1 : 0;
    Response r = Fetch(s.base() + "/js/theme.js", {.headers = {"Range: bytes=0-9"}});
    normal += r.status == 206 && r.body == PageFile("js/theme.js").substr(0, 10) ? 1 : 0;
  }
  for (auto& t : attackers) t.join();
  const long peak = ProcStatus(s, "VmHWM");

  EXPECT_EQ(normal, 10);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered206, 0);
  EXPECT_GT(answered200, 0);
  // One byte per joined answer, the file per whole one: nothing repeated.
  EXPECT_EQ(bytes, answered206 + answered200 * css.size());
  EXPECT_EQ(Changes(storeBefore, Snapshot(s.store())), "");
  EXPECT_EQ(Fetch(s.base() + "/api/certs").status, 200);
  if (kMemoryFigures) {
    // 64 heads of 800 KB are 51 MB on their own; the answers add nothing
    // that grows with the number of ranges.
    EXPECT_LT(peak - rssBefore, 96 * 1024) << "KiB of peak growth";
  }
  std::cout << "[ figures  ] resident " << rssBefore << " KiB idle, peak " << peak << " KiB with "
            << kConnections << " connections of 200,000 ranges (" << answered206 << " joined, "
            << answered200 << " whole, " << refused << " refused), " << ProcStatus(s, "VmRSS")
            << " KiB after\n";
}

}  // namespace
}  // namespace vantro::test

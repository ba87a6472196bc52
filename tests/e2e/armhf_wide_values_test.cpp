// What a 32-bit build (ARMv7) gets wrong first: times past 2038, directory
// offsets and inode numbers wider than 32 bits, and one thread per connection
// in a 3 GiB address space. Meant for the armhf server under emulation
// (VANTRO_TEST_BINARY, VANTRO_TEST_WRAPPER), and just as valid natively.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

std::string OpenSSL(const std::string& args) {
  std::string out;
  EXPECT_EQ(Shell("openssl " + args, &out), 0) << out;
  return out;
}

// "notAfter=Dec 17 12:00:00 2056 GMT" → the year.
int YearOf(const std::string& line) {
  size_t gmt = line.rfind(" GMT");
  if (gmt == std::string::npos || gmt < 4) return 0;
  return std::stoi(line.substr(gmt - 4, 4));
}

Response Post(const Server& s, const std::string& path, const std::string& body) {
  return Fetch(s.base() + path, {.method = "POST", .body = body, .sendBody = true});
}

// One root valid for 30 years (not-after in the 2050s, past 2038 and past
// the UTCTime range) carries the whole chain: issuance under it, the listing's
// summary of such a certificate, and the download bundle.
TEST(WideValues, ThirtyYearRootIssuesListsAndDownloads) {
  Server s;
  Response root =
      Post(s, "/api/certs/root",
           R"({"CommonName":"Thirty Year Root","ValidityYears":30,"KeyPassword":"pw"})");
  ASSERT_EQ(root.status, 200) << root.body;
  const std::string rootCrt = s.store() + "/root/root.crt";
  const int from = YearOf(OpenSSL("x509 -in " + rootCrt + " -noout -startdate"));
  const int to = YearOf(OpenSSL("x509 -in " + rootCrt + " -noout -enddate"));
  EXPECT_EQ(to, from + 30);
  // notBefore still fits UTCTime; notAfter (2050 or later) needs GeneralizedTime.
  std::string der = OpenSSL("asn1parse -in " + rootCrt);
  size_t utc = der.find("prim: UTCTIME");
  size_t gen = der.find("prim: GENERALIZEDTIME");
  EXPECT_NE(utc, std::string::npos) << der;
  EXPECT_NE(gen, std::string::npos) << der;
  EXPECT_LT(utc, gen) << der;

  Response made = Post(s, "/api/certs/create",
                       R"({"dns":["wide.example"],"commonname":"wide.example","password":"pw"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string crt = s.store() + "/wide.example/wide.example.crt";
  const std::string key = s.store() + "/wide.example/wide.example.key";
  EXPECT_EQ(OpenSSL("verify -CAfile " + rootCrt + " " + crt), crt + ": OK\n");
  EXPECT_EQ(OpenSSL("pkey -in " + key + " -pubout"),
            OpenSSL("x509 -in " + crt + " -noout -pubkey"));

  // The listing summarises every certificate directory; a copy of the root
  // there shows its four-digit year in the 2050s.
  Shell("mkdir '" + s.store() + "/longroot' && cp '" + rootCrt + "' '" + s.store() +
        "/longroot/longroot.crt' && cp '" + key + "' '" + s.store() + "/longroot/longroot.key'");
  Response list = Fetch(s.base() + "/api/certs");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(R"("domain":"wide.example")"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"NotAfter\":\"" + std::to_string(to) + "-"), std::string::npos)
      << list.body;

  Response zip = Fetch(s.base() + "/api/certs/download/?domain=wide.example");
  ASSERT_EQ(zip.status, 200) << zip.body;
  const std::string path = s.dir() + "/wide.zip";
  WriteFile(path, zip.body);
  std::string out;
  EXPECT_EQ(Shell("unzip -tq '" + path + "'", &out), 0) << out;
  EXPECT_EQ(Shell("unzip -p '" + path + "' wide.example.crt", &out), 0);
  EXPECT_EQ(out, ReadFile(crt));
  EXPECT_EQ(Shell("unzip -p '" + path + "' wide.example.key", &out), 0);
  EXPECT_EQ(out, ReadFile(key));
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every connection is served on its own thread. With the usual 8 MiB default
// stacks, a 32-bit process runs out of address space near 380 threads; this
// holds 800 connections open at once and wants an answer on each.
TEST(WideValues, EightHundredOpenConnectionsAreAllAnswered) {
  // Both processes hold one descriptor per connection; the server inherits
  // the raised limit.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  const size_t want = 800;
  ASSERT_GE(lim.rlim_cur, want + 100) << "descriptor limit too low for this test";

  Server s;
  std::vector<int> fds;
  for (size_t i = 0; i < want; ++i) {
    int fd = Connect(s.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // All are open (and idle) before the first request is sent.
  const std::string request =
      "GET /api/certs/root HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int fd : fds) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Read every answer until the server closes; the loop ends when all are
  // closed, whatever the speed of the machine.
  std::vector<std::string> answers(fds.size());
  std::vector<bool> open(fds.size(), true);
  size_t left = fds.size();
  while (left > 0) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (open[i]) {
        polls.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    int ready = ::poll(polls.data(), polls.size(), 120000);
    ASSERT_GT(ready, 0) << left << " connections got no answer";
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(polls[k].fd, buf, sizeof buf, 0);
      if (n > 0) {
        answers[which[k]].append(buf, static_cast<size_t>(n));
        continue;
      }
      open[which[k]] = false;
      --left;
    }
  }
  for (int fd : fds) ::close(fd);
  size_t answered = std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
    return a.starts_with("HTTP/1.1 500 ") &&
           a.ends_with("stat ./certs/root/root.crt: no such file or directory\n");
  });
  EXPECT_EQ(answered, want) << "first answer: " << answers.front();
  // Still serving afterwards.
  EXPECT_EQ(Fetch(s.base() + "/api/certs/root").status, 500);
}

}  // namespace
}  // namespace vantro::test

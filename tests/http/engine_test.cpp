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

TEST_F(Engine, SmallAnswerGetsLengthAndSniffedType) {
  EXPECT_EQ(WithoutDate(Exchange("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}");
}

}  // namespace
}  // namespace vantro::http

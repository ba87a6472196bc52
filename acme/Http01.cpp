// http-01 validation (RFC 8555, section 8.3): one plain HTTP/1.1 GET to the
// identifier on port 80 (ACME_HTTP01_PORT elsewhere), within one deadline for
// resolving, connecting, sending and reading, and reading at most a few
// kilobytes, so a slow or endless peer cannot hold a thread or memory.
// Redirects are not followed. ACME_VALIDATION_HOST, when set, is the address
// connected to instead of the identifier (tests on loopback); the Host header
// still names the identifier.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

int MillisLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string Setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v ? v : fallback;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int left = MillisLeft(deadline);
  return left > 0 && ::poll(&p, 1, left) == 1;
}

namespace {}  // namespace

// Connects to one of the addresses, non-blocking.
Answer<int> ConnectWithin(const std::string& host, const std::string& port,
                          Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    return Refuse(400, "dns", "cannot resolve " + host);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    }
    ::close(fd);
  }
  return Refuse(400, "connection", "cannot connect to " + host + " port " + port);
}

namespace {

// True once the answer holds its head and as many body bytes as its
// Content-Length says, so a peer that keeps the connection open despite
// "Connection: close" is not waited for until the deadline.
bool Complete(const std::string& answer) {
  size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = answer.substr(0, headEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  return answer.size() - headEnd - 4 >= std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

Answer<std::string> Exchange(int fd, const std::string& request, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(fd, POLLOUT, deadline))
      return Refuse(400, "connection", "timeout sending the request");
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Refuse(400, "connection", "the connection broke while sending");
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[2048];
  while (answer.size() <= kMaxChallengeBody + 4096) {
    if (!WaitFor(fd, POLLIN, deadline))
      return Refuse(400, "connection", "timeout reading the answer");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return Refuse(400, "connection", "the connection broke while reading");
    if (n == 0) return answer;
    answer.append(buf, static_cast<size_t>(n));
    if (Complete(answer)) return answer;
  }
  return Refuse(400, "unauthorized", "the challenge answer is too large");
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

}  // namespace

Answer<void> ValidateHttp01(const Identifier& id, const std::string& token,
                            const std::string& keyAuthorization) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kValidationTimeoutMs);
  const std::string port = Setting("ACME_HTTP01_PORT", "80");
  const std::string connectTo = Setting("ACME_VALIDATION_HOST", id.value.c_str());
  const std::string hostHeader =
      id.type == "ip" && id.value.find(':') != std::string::npos ? "[" + id.value + "]" : id.value;
  const std::string hostPort = port == "80" ? hostHeader : hostHeader + ":" + port;
  auto fd = ConnectWithin(connectTo, port, deadline);
  if (!fd) return std::unexpected(fd.error());
  Fd owner{*fd};
  std::string request = "GET /.well-known/acme-challenge/" + token +
                        " HTTP/1.1\r\nHost: " + hostPort +
                        "\r\nUser-Agent: vantro-acme\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  auto answer = Exchange(*fd, request, deadline);
  if (!answer) return std::unexpected(answer.error());

  size_t headEnd = answer->find("\r\n\r\n");
  if (headEnd == std::string::npos || !answer->starts_with("HTTP/1.")) {
    return Refuse(400, "unauthorized", "the challenge answer is not HTTP");
  }
  std::string_view statusLine(answer->data(), answer->find("\r\n"));
  if (statusLine.size() < 12 || statusLine.substr(9, 3) != "200") {
    return Refuse(403, "unauthorized",
                  "the challenge answer has status " + std::string(statusLine.substr(9, 3)));
  }
  std::string_view head(answer->data(), headEnd);
  std::string_view body(answer->data() + headEnd + 4, answer->size() - headEnd - 4);
  // Content-Length, when given, ends the body (a peer may keep the connection).
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t n = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    if (n < body.size()) body = body.substr(0, n);
  }
  if (lower.find("\r\ntransfer-encoding:") != std::string::npos) {
    return Refuse(403, "unauthorized", "the challenge answer must not be chunked");
  }
  if (TrimWhite(body) != keyAuthorization) {
    return Refuse(403, "unauthorized", "the challenge answer does not hold the key authorization");
  }
  return {};
}

}  // namespace vantro::acme::internal

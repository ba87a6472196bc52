#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "http/engine.h"

namespace vantro::http::engine {

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

ssize_t Conn::Read(char* buf, size_t n) {
  if (closed_) return -1;
  if (ssl_ != nullptr) {
    int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, want);
    if (r > 0) return r;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // A peer that closes the TCP stream without close_notify is treated as
    // the end of the stream, as browsers do this routinely.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
    return -1;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return -1;
  }
}

namespace {

bool WriteAllPlain(int fd, std::span<const iovec> parts) {
  iovec local[16];
  size_t count = 0;
  if (parts.size() > 16) {
    for (const iovec& p : parts) {
      iovec one = p;
      if (!WriteAllPlain(fd, std::span<const iovec>(&one, 1))) return false;
    }
    return true;
  }
  for (const iovec& p : parts) {
    if (p.iov_len > 0) local[count++] = p;
  }
  iovec* cur = local;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return true;
}

bool WriteAllTls(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    ERR_clear_error();
    int r = SSL_write(ssl, data.data(), chunk);
    if (r <= 0) return false;
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

}  // namespace

bool Conn::Write(std::span<const iovec> parts) {
  if (closed_) return false;
  bool ok;
  if (ssl_ == nullptr) {
    ok = WriteAllPlain(fd_, parts);
  } else if (parts.size() == 1) {
    ok = WriteAllTls(ssl_, {static_cast<const char*>(parts[0].iov_base), parts[0].iov_len});
  } else {
    // One TLS record sequence for the whole answer rather than one per part.
    thread_local std::string gathered;
    gathered.clear();
    for (const iovec& p : parts) gathered.append(static_cast<const char*>(p.iov_base), p.iov_len);
    ok = WriteAllTls(ssl_, gathered);
    if (gathered.capacity() > (1 << 16)) std::string().swap(gathered);
  }
  if (!ok) closed_ = true;
  return ok;
}

void Conn::LingerClose() {
  if (closed_) return;
  closed_ = true;
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
  // Read what the client still sends (a request body, the rest of an
  // oversized head) until it closes or falls quiet, up to a bound.
  char buf[16 * 1024];
  size_t total = 0;
  while (total < (16u << 20)) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    if (r <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

}  // namespace vantro::http::engine

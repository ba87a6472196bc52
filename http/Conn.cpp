#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "http/engine.h"

namespace vantro::http::engine {
namespace {

// TLS output goes out in records of at most this many plain-text bytes; the
// parts of an answer are gathered up to it, the rest is written from where it
// lies.
constexpr size_t kRecord = 16 * 1024;

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

Conn::Conn(int fd, std::string remoteAddr) : fd_(fd), remoteAddr_(std::move(remoteAddr)) {}

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

bool Conn::WaitFor(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, MillisUntil(deadline));
    if (r > 0) return true;  // errors and hang-ups show in the next call
    if (r == 0) {
      timedOut_ = true;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

ssize_t Conn::Read(char* buf, size_t n) {
  if (closed_) return -1;
  const Clock::time_point deadline =
      readDeadline_.value_or(Clock::now() + CurrentLimits().progress);
  readDeadline_.reset();
  const ssize_t r = ReadSome(buf, n, deadline);
  if (r > 0) {
    Phase p = phase();
    if (p == Phase::kSilent || p == Phase::kIdle) SetPhase(Phase::kStarted);
  }
  return r;
}

ssize_t Conn::ReadSome(char* buf, size_t n, Clock::time_point deadline) {
  if (ssl_ != nullptr) {
    int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, want);
      if (r > 0) return r;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return -1;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // A peer that closes the TCP stream without close_notify is treated as
      // the end of the stream, as browsers do this routinely.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
      return -1;
    }
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFor(POLLIN, deadline)) return -1;
  }
}

int Conn::Accept(SSL* ssl, Clock::time_point deadline) {
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_accept(ssl);
    if (rc == 1) return 1;
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return rc;
    if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return 0;
  }
}

bool Conn::WriteAllPlain(std::span<const iovec> parts) {
  iovec local[16];
  size_t count = 0;
  if (parts.size() > 16) {
    for (const iovec& p : parts) {
      if (!WriteAllPlain(std::span<const iovec>(&p, 1))) return false;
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
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitFor(POLLOUT, Clock::now() + CurrentLimits().progress)) return false;
      continue;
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

bool Conn::WriteAllTls(std::string_view data) {
  while (!data.empty()) {
    int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    ERR_clear_error();
    int r = SSL_write(ssl_, data.data(), chunk);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    // The same buffer is offered again, as a non-blocking SSL_write needs.
    if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                 Clock::now() + CurrentLimits().progress)) {
      return false;
    }
  }
  return true;
}

bool Conn::Write(std::span<const iovec> parts) {
  if (closed_) return false;
  bool ok = true;
  if (ssl_ == nullptr) {
    ok = WriteAllPlain(parts);
  } else if (parts.size() == 1) {
    ok = WriteAllTls({static_cast<const char*>(parts[0].iov_base), parts[0].iov_len});
  } else {
    // The small parts (a head, chunk framing) share a record with the start
    // of the body; what does not fit in one record goes out from where it is,
    // without a copy.
    gathered_.clear();
    size_t i = 0;
    size_t offset = 0;
    for (; i < parts.size() && ok; ++i) {
      const iovec& p = parts[i];
      size_t room = kRecord - std::min(kRecord, gathered_.size());
      if (p.iov_len <= room) {
        gathered_.append(static_cast<const char*>(p.iov_base), p.iov_len);
        continue;
      }
      gathered_.append(static_cast<const char*>(p.iov_base), room);
      offset = room;
      break;
    }
    ok = WriteAllTls(gathered_);
    for (; i < parts.size() && ok; ++i, offset = 0) {
      const iovec& p = parts[i];
      ok = WriteAllTls({static_cast<const char*>(p.iov_base) + offset, p.iov_len - offset});
    }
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
  const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
  while (total < (16u << 20) && Clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    if (r <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

}  // namespace vantro::http::engine

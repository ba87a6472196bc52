#pragma once
// Internals shared by the HTTP/1.x and HTTP/2 halves of the engine; not for
// handlers.
//
// Shape: one thread per connection and one per HTTP/2 stream handler, each
// with a 256 KiB stack reserved (a few KiB touched); finished threads park for
// two seconds for reuse. Every wait has a deadline (http/limits.h), so a slow
// or silent client holds its thread only that long, and the caps bound how
// many there are: MAX_CONNECTIONS connection threads (64 per client address;
// idle ones give way to newcomers when all are taken) and 1,024 stream
// handlers in all, shared out per connection and per client; an HTTP/2 stream
// waiting for its body or its turn holds no thread. Expensive or deep work
// (key generation, root-key decryption, deeply nested bodies) runs on the
// bounded pool of utils/workpool.h, never on threads of its own.
//
// Answers: one AnswerWriter (http/AnswerWriter.cpp) applies the rules both
// protocols share (the frozen head, the held-back start, the server's own
// headers, Content-Length and HEAD trimming); each protocol only frames what
// it is handed, through its AnswerSink, on the thread that runs the handler.
//
// Who touches what:
//  - The accept loop owns the listening socket and the connection counts; a
//    connection's slot is given back by its thread when it has closed.
//  - A connection thread owns its Conn (socket, SSL) and, for HTTP/1.x, the
//    parser, the read buffer and the handler call, which runs on it.
//  - For HTTP/2 the connection thread alone owns the nghttp2 session and the
//    stream table. A stream handler touches only its Stream record, under
//    Shared::mu, and wakes the connection thread through the eventfd; while a
//    handler waits in Write, the connection thread may read the bytes it lent
//    (Stream::lent), and the handler does not return before the connection
//    thread has finished with them or the stream is gone.
//
// Why not event-driven yet: measured on an 8-core x86-64 machine shared with
// other work (bench/static, bench/hostile, same-run ratios to nginx), the
// deadlines and caps keep every hostile load of bench/hostile together at a
// 30 MiB peak (12 MiB idle, 2 threads after) with a well-behaved client's p99
// at 3-5 ms; HTTP/1.1 plain and TLS answers lead nginx in requests per second
// at 0.6-0.9 of its CPU per request, and so does the HTTP/2 style sheet since
// answers are lent instead of copied (memmove and page faults were two thirds
// of the CPU, now under 5%). HTTP/2 small answers stay at 0.5-0.9 of nginx's
// rate and twice its CPU per request: a thread hand-off and wake-up per
// stream, which only an event loop (Boost.Asio, nghttp2's memory interface,
// handlers that block on the pool) removes.
#include <openssl/ssl.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/limits.h"

namespace vantro::http::engine {

// Request head limit: 1 MiB plus an allowance.
constexpr size_t kMaxHead = (1 << 20) + 4096;

using Clock = std::chrono::steady_clock;

// Where a connection stands, as the accept loop sees it when it must free a
// slot: connections that have sent nothing go first, then kept-alive ones
// between requests, then those whose request is still incomplete; a
// connection with a request in hand is never closed for room.
enum class Phase : uint8_t { kSilent, kIdle, kStarted, kBusy };

// The unit the per-client caps count, from "host:port" as Conn shows it: the
// address (IPv6: its /64), or "" for 127.0.0.1 and ::1, which commonly carry
// the many clients of a reverse proxy and count only in the totals.
std::string ClientKey(std::string_view remoteAddr);

// One accepted connection, plain or TLS. The socket is non-blocking: every
// wait is a poll with a deadline, so no client holds a thread forever.
class Conn {
 public:
  // fd must already be non-blocking.
  Conn(int fd, std::string remoteAddr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads wait until this time at most (default: the progress timeout from
  // now, set again before every read that does not set its own).
  void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
  // > 0 bytes read, 0 end of stream, < 0 broken or past the read deadline.
  ssize_t Read(char* buf, size_t n);
  // Writes every buffer in full, gathered into one system call where possible;
  // fails when the peer takes no byte for the progress timeout.
  bool Write(std::span<const iovec> parts);
  bool Write(std::string_view data) {
    iovec v{const_cast<char*>(data.data()), data.size()};
    return Write(std::span<const iovec>(&v, 1));
  }
  // TLS handshake within the deadline; the SSL object is owned from then on.
  // Returns SSL_accept's last result (1 on success, 0 on timeout).
  int Accept(SSL* ssl, Clock::time_point deadline);
  // Bytes already decrypted and waiting inside the TLS layer.
  bool HasPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  // Half-closes, then reads and drops what the client still sends for a
  // while, so that an answer sent just before is not destroyed by a reset.
  void LingerClose();
  // The last read or write failed by its deadline.
  bool timedOut() const { return timedOut_; }
  // Read sets kStarted when bytes come on a silent or idle connection; the
  // protocols say when a request is in hand (kBusy) or done with (kIdle).
  void SetPhase(Phase p) { phase_.store(p, std::memory_order_relaxed); }
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  // The TLS client's certificate (DER), empty when it sent none.
  void SetPeerCertificate(std::string der) { peerCertificate_ = std::move(der); }
  const std::string& peerCertificate() const { return peerCertificate_; }

 private:
  // Waits for the socket to be ready for events until deadline; false on
  // timeout (timedOut_ set) or failure.
  bool WaitFor(short events, Clock::time_point deadline);
  ssize_t ReadSome(char* buf, size_t n, Clock::time_point deadline);
  bool WriteAllPlain(std::span<const iovec> parts);
  bool WriteAllTls(std::string_view data);

  int fd_;
  SSL* ssl_ = nullptr;
  std::string remoteAddr_;
  std::string peerCertificate_;
  bool closed_ = false;
  bool timedOut_ = false;
  std::optional<Clock::time_point> readDeadline_;
  std::string gathered_;
  std::atomic<Phase> phase_{Phase::kSilent};
};

// Serves one connection to its end (the caller closes it).
void ServeHttp1(Conn& conn, const Handler& handler);
void ServeHttp2(Conn& conn, const Handler& handler);

// Fills path, rawQuery and hasQuery from the target; false when the target
// has no usable form.
bool SplitTarget(Request& r);

// Runs fn on a detached thread with a small stack; false when no thread could
// be made.
bool StartThread(std::function<void()> fn);

// Calls the handler, answering the asterisk-form target itself. Returns false
// when the handler threw (already logged with the given prefix).
bool Dispatch(const Handler& handler, ResponseWriter& w, Request& r, std::string_view logPrefix);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now (cached per second and thread).
std::string_view HttpDate();
// The reason phrase of a status code, "" when unknown.
std::string_view StatusText(int status);

// The headers of the engine's own answers (refusals before any handler runs,
// the asterisk-form answers): the safety headers and no-store.
void SetOwnAnswerHeaders(Headers& h);

// Header names and values go on the wire without CR or LF: each becomes a
// space (in s from the offset on), so a value cannot start a field of its own.
void BlankLineBreaks(std::string& s, size_t from = 0);
// "name: value" and CR LF, without line breaks inside.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// A Content-Length value: plain decimal digits only.
std::optional<uint64_t> ParseLength(std::string_view text);

// An answer's head as the engine has settled it, handed to the protocol once,
// with the first bytes of the body.
struct AnswerHead {
  int status;
  // Complete: the handler's fields with Date, a sniffed Content-Type and, for
  // an answer finished within the held-back bytes, Content-Length.
  Headers& headers;
  // The Content-Length that frames the body; nothing goes beyond it.
  std::optional<uint64_t> declared;
  // The status allows a body and the request is not HEAD; when false, held
  // and rest are empty and no Body call follows.
  bool sendBody;
  // The handler has returned: held is the whole body.
  bool finished;
  // The first bytes of the body; the sink may take them over.
  std::string& held;
  // The bytes that follow held, still the handler's own: sent before Start
  // returns, or copied.
  std::string_view rest;
};

// How one protocol puts an answer on the wire (HTTP/1.x framing on the
// connection, or HTTP/2 frames of one stream).
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Called once, when the first bytes go out or the handler has returned.
  virtual void Start(AnswerHead& head) = 0;
  // More of the body, after Start and only when it sends a body; the bytes
  // are the handler's until this returns.
  virtual void Body(std::string_view data) = 0;
  // The handler has returned after Start was called for an unfinished answer.
  virtual void End() = 0;
};

// The ResponseWriter of both protocols: headers freeze when the status is
// sent, the first 2,048 bytes are held back (so that a short answer gets
// its length and a sniffed type in one piece), and nothing goes beyond a
// declared Content-Length or into the answer to HEAD.
class AnswerWriter final : public ResponseWriter {
 public:
  AnswerWriter(AnswerSink& sink, std::string_view method) : sink_(sink), method_(method) {}
  Headers& Header() override { return frozen_ ? scratch_ : headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // Completes the answer after the handler returned.
  void Finish();
  // After Finish: the body stopped short of its declared length, so the
  // client waits for bytes that never come.
  [[nodiscard]] bool EndedShort() const;

 private:
  void Start(bool finished, std::string_view rest);

  AnswerSink& sink_;
  std::string_view method_;
  Headers headers_;
  Headers scratch_;  // what Header() hands out once the head is frozen
  bool frozen_ = false;
  bool started_ = false;
  bool sendBody_ = false;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string held_;
};

}  // namespace vantro::http::engine

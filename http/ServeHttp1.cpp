// HTTP/1.0 and HTTP/1.1 on one connection: requests are read with Beast's
// parser (our own subclass, so header fields of any size up to the head limit
// fit), answered one after another, and bodies stream in both directions.
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "http/engine.h"

namespace vantro::http::engine {
namespace {

namespace bh = boost::beast::http;
using boost::beast::error_code;
using bsv = boost::beast::string_view;

std::string_view Sv(bsv s) { return {s.data(), s.size()}; }

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualsNoCase(TrimOws(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

class RequestParser final : public bh::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : req_(r) {
    header_limit(static_cast<std::uint32_t>(kMaxHead));
    body_limit(boost::none);
    eager(false);
  }

  std::string reason;  // the 400 reason, when there is one
  bool unsupportedCoding = false;
  bool expectContinue = false;
  bool wantsClose = false;
  bool wantsKeepAlive = false;
  int httpVersion = 11;
  // Where body bytes go during one put().
  std::span<char> out;
  size_t copied = 0;

 private:
  void on_request_impl(bh::verb, bsv method, bsv target, int version, error_code& ec) override {
    req_.method.assign(Sv(method));
    req_.target.assign(Sv(target));
    httpVersion = version;
    if (version / 10 != 1) {
      reason = "unsupported protocol version";
      ec = bh::error::bad_version;
    }
  }
  void on_response_impl(int, bsv, int, error_code&) override {}

  void on_field_impl(bh::field f, bsv nameIn, bsv valueIn, error_code& ec) override {
    std::string_view name = Sv(nameIn);
    std::string_view value = Sv(valueIn);
    if (f == bh::field::transfer_encoding) {
      // Only a single "chunked" coding is understood; anything else would
      // leave the body's end unknown.
      if (++codings_ > 1 || !EqualsNoCase(TrimOws(value), "chunked")) {
        unsupportedCoding = true;
        ec = bh::error::bad_transfer_encoding;
        return;
      }
    } else if (f == bh::field::host) {
      if (++hosts_ > 1) {
        reason = "too many Host headers";
        ec = bh::error::bad_field;
        return;
      }
    } else if (f == bh::field::expect) {
      if (EqualsNoCase(TrimOws(value), "100-continue")) expectContinue = true;
    } else if (f == bh::field::connection) {
      if (HasToken(value, "close")) wantsClose = true;
      if (HasToken(value, "keep-alive")) wantsKeepAlive = true;
    }
    req_.headers.Add(name, value);
  }

  void on_header_impl(error_code& ec) override {
    if (httpVersion >= 11 && hosts_ == 0) {
      reason = "missing required Host header";
      ec = bh::error::bad_field;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(bsv body, error_code&) override { return Take(Sv(body)); }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code&) override {
    return Take(Sv(body));
  }
  void on_finish_impl(error_code&) override {}

  size_t Take(std::string_view body) {
    size_t n = std::min(body.size(), out.size() - copied);
    if (n > 0) std::memcpy(out.data() + copied, body.data(), n);
    copied += n;
    return n;
  }

  Request& req_;
  int codings_ = 0;
  int hosts_ = 0;
};

// A refusal before any handler runs; the body ends with the connection.
void WriteRawError(Conn& conn, std::string_view status, std::string_view body) {
  Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  SetOwnAnswerHeaders(h);
  h.Set("Connection", "close");
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\n";
  for (const auto& [name, value] : h.All()) AppendField(answer, name, value);
  answer += "\r\n";
  answer += body;
  conn.Write(answer);
}

constexpr size_t kBaseBuffer = 16 * 1024;
constexpr ssize_t kOverBudget = -2;

// What large request heads hold, all connections together.
std::atomic<size_t> largeHeads{0};

bool TakeBudget(size_t n) {
  size_t used = largeHeads.load(std::memory_order_relaxed);
  do {
    if (used + n > kLargeHeadBudget) return false;
  } while (!largeHeads.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

// A connection's read buffer. Grown with realloc and never zero-filled: a
// large head's buffer (beyond the fixed mmap threshold) grows in place by
// remapping and goes back to the system when freed, instead of leaving copies
// of its smaller sizes behind in the allocator.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { std::free(p_); }
  char* data() { return p_; }
  size_t size() const { return size_; }
  [[nodiscard]] bool Resize(size_t n) {
    void* q = std::realloc(p_, n);
    if (q == nullptr) return false;
    p_ = static_cast<char*>(q);
    size_ = n;
    return true;
  }

 private:
  char* p_ = nullptr;
  size_t size_ = 0;
};

class Session;

class H1Body final : public Body {
 public:
  explicit H1Body(Session& s) : s_(s) {}
  std::optional<size_t> Read(std::span<char> out) override;

 private:
  Session& s_;
};

// HTTP/1.x framing of an answer: a length when there is one, otherwise
// chunks (HTTP/1.1) or the end of the connection (HTTP/1.0).
class H1Sink final : public AnswerSink {
 public:
  H1Sink(Session& s, Request& r) : s_(s), r_(r) {}
  void Start(AnswerHead& a) override;
  void Body(std::string_view data) override;
  void End() override;

 private:
  // Settles whether the connection carries another request after this one.
  void SettleConnection(Headers& h, bool http11);

  Session& s_;
  Request& r_;
  bool chunked_ = false;
};

class Session {
 public:
  Session(Conn& conn, const Handler& handler) : conn_(conn), handler_(handler) {
    if (!buf_.Resize(kBaseBuffer)) throw std::bad_alloc();
  }
  ~Session() { ReleaseBudget(); }
  void Run();

  // Body access for H1Body.
  std::optional<size_t> ReadBody(std::span<char> out);
  // Reads and drops up to limit bytes of the rest of the body; true when the
  // body ended.
  bool DrainBody(size_t limit);
  bool BodyDone() const { return parser_->is_done(); }

  Conn& conn() { return conn_; }
  std::string& scratch() { return head_; }
  bool closeAfter = false;
  bool continueSent = false;
  bool headSent = false;

  const RequestParser& parser() const { return *parser_; }

 private:
  // < 0 broken (kOverBudget: the head cannot grow), 0 end of stream, > 0
  // bytes added to the buffer.
  ssize_t Fill();
  void ReleaseBudget();
  bool ReadHead();
  // After a large head, gives the room back: idle connections stay small.
  void ShrinkBuffer();

  Conn& conn_;
  const Handler& handler_;
  ReadBuffer buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<RequestParser> parser_;
  std::optional<Request> req_;
  std::string head_;
  bool bodyBroken_ = false;
  bool served_ = false;  // a request was answered on this connection
  size_t budget_ = 0;    // bytes of kLargeHeadBudget this buffer holds
};

void Session::ReleaseBudget() {
  largeHeads.fetch_sub(budget_, std::memory_order_relaxed);
  budget_ = 0;
}

ssize_t Session::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      // Only a request head needs more room than the initial buffer.
      size_t grown = std::min(buf_.size() * 2, kMaxHead + kBaseBuffer);
      if (grown == buf_.size()) return -1;
      if (!TakeBudget(grown - buf_.size())) return kOverBudget;
      budget_ += grown - buf_.size();
      if (!buf_.Resize(grown)) return kOverBudget;
    }
  }
  ssize_t n = conn_.Read(buf_.data() + end_, buf_.size() - end_);
  if (n > 0) end_ += static_cast<size_t>(n);
  return n;
}

void Session::ShrinkBuffer() {
  if (buf_.size() <= kBaseBuffer || end_ - start_ > kBaseBuffer) return;
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  if (!buf_.Resize(kBaseBuffer)) return;  // shrinking in place cannot fail in practice
  ReleaseBudget();
}

// Reads and parses one request head. False when the connection ends (an
// error answer, if any, has been sent).
//
// Deadlines: a kept-alive connection may stay quiet for the idle timeout;
// from the first byte of a head (on a new connection: from its start) the
// whole head must arrive within the head timeout.
bool Session::ReadHead() {
  const Limits& limits = CurrentLimits();
  const bool waiting = served_ && start_ == end_;
  Clock::time_point deadline = Clock::now() + (waiting ? limits.idle : limits.head);
  bool started = !waiting;
  if (waiting) conn_.SetPhase(Phase::kIdle);
  if (served_ && !waiting) conn_.SetPhase(Phase::kStarted);  // the next request is buffered
  for (;;) {
    error_code ec = bh::error::need_more;
    if (start_ < end_) {
      size_t used =
          parser_->put(boost::asio::const_buffer(buf_.data() + start_, end_ - start_), ec);
      start_ += used;
      if (!ec) {
        conn_.SetPhase(Phase::kBusy);
        return true;
      }
    }
    if (ec == bh::error::need_more) {
      conn_.SetReadDeadline(deadline);
      ssize_t n = Fill();
      if (n == kOverBudget) {
        ec = bh::error::header_limit;
      } else if (n <= 0) {
        return false;
      } else {
        if (!started) deadline = Clock::now() + limits.head;
        started = true;
        continue;
      }
    }
    if (ec == bh::error::header_limit) {
      WriteRawError(conn_, "431 Request Header Fields Too Large",
                    "431 Request Header Fields Too Large");
    } else if (parser_->unsupportedCoding) {
      WriteRawError(conn_, "501 Not Implemented", "Unsupported transfer encoding");
    } else {
      if (ec == bh::error::bad_version) parser_->reason = "unsupported protocol version";
      std::string status = "400 Bad Request";
      if (!parser_->reason.empty()) status += ": " + parser_->reason;
      WriteRawError(conn_, status, status);
    }
    conn_.LingerClose();
    return false;
  }
}

std::optional<size_t> Session::ReadBody(std::span<char> out) {
  if (bodyBroken_) return std::nullopt;
  if (parser_->is_done() || out.empty()) return 0;
  if (parser_->expectContinue && parser_->httpVersion >= 11 && !continueSent && !headSent) {
    continueSent = true;
    if (!conn_.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
      bodyBroken_ = true;
      return std::nullopt;
    }
  }
  parser_->out = out;
  for (;;) {
    if (start_ == end_) {
      if (Fill() <= 0) {
        bodyBroken_ = true;
        return std::nullopt;
      }
    }
    parser_->copied = 0;
    error_code ec;
    size_t used = parser_->put(boost::asio::const_buffer(buf_.data() + start_, end_ - start_), ec);
    start_ += used;
    size_t copied = parser_->copied;
    if (ec == bh::error::need_more) ec = {};
    if (ec) {
      bodyBroken_ = true;
      return std::nullopt;
    }
    if (copied > 0) return copied;
    if (parser_->is_done()) return 0;
    if (used == 0 && start_ < end_) {
      // The parser needs more than the buffered bytes (a chunk header split
      // across reads).
      if (Fill() <= 0) {
        bodyBroken_ = true;
        return std::nullopt;
      }
    }
  }
}

bool Session::DrainBody(size_t limit) {
  char sink[8192];
  size_t total = 0;
  while (!parser_->is_done()) {
    if (total >= limit) return false;
    std::optional<size_t> n = ReadBody(sink);
    if (!n) return false;
    total += *n;
  }
  return true;
}

void Session::Run() {
  for (;;) {
    req_.emplace();
    Request& r = *req_;
    r.remoteAddr = conn_.remoteAddr();
    r.tls = conn_.ssl() != nullptr;
    r.peerCertificate = conn_.peerCertificate();
    parser_.emplace(r);
    closeAfter = false;
    continueSent = false;
    headSent = false;
    bodyBroken_ = false;
    if (!ReadHead()) return;
    ShrinkBuffer();
    r.protoMajor = 1;
    r.protoMinor = parser_->httpVersion % 10;
    if (!SplitTarget(r)) {
      WriteRawError(conn_, "400 Bad Request", "400 Bad Request");
      conn_.LingerClose();
      return;
    }
    const bool http11 = parser_->httpVersion >= 11;
    closeAfter = http11 ? parser_->wantsClose : !parser_->wantsKeepAlive;
    H1Body body(*this);
    r.body = &body;
    H1Sink sink(*this, r);
    AnswerWriter w(sink, r.method);
    if (!Dispatch(handler_, w, r, "http:")) return;
    w.Finish();
    // A body shorter than its declared length leaves the client waiting for
    // bytes that never come on this connection.
    if (w.EndedShort()) closeAfter = true;
    served_ = true;
    if (bodyBroken_ || closeAfter) {
      conn_.LingerClose();
      return;
    }
  }
}

std::optional<size_t> H1Body::Read(std::span<char> out) {
  if (TooLarge()) return std::nullopt;
  boost::optional<uint64_t> declared = s_.parser().content_length();
  if (!CheckDeclared(declared ? std::optional<uint64_t>(*declared) : std::nullopt)) {
    return std::nullopt;
  }
  std::optional<size_t> n = s_.ReadBody(out);
  if (n && !Count(*n)) return std::nullopt;
  return n;
}

void H1Sink::SettleConnection(Headers& h, bool http11) {
  // A body the handler left unread is skipped when that is cheap; otherwise
  // the connection cannot carry another request.
  constexpr uint64_t kMaxDrain = 256 * 1024;
  if (!s_.BodyDone()) {
    boost::optional<uint64_t> remaining = s_.parser().content_length_remaining();
    if (s_.parser().expectContinue && !s_.continueSent) {
      s_.closeAfter = true;
    } else if (remaining && *remaining >= kMaxDrain) {
      s_.closeAfter = true;
    } else if (!s_.DrainBody(kMaxDrain)) {
      s_.closeAfter = true;
    }
  }
  if (std::optional<std::string> c = h.Get("Connection"); c && HasToken(*c, "close")) {
    s_.closeAfter = true;
  }
  if (s_.closeAfter) {
    if (http11)
      h.Set("Connection", "close");
    else
      h.Del("Connection");
  } else if (!http11) {
    h.Set("Connection", "keep-alive");
  }
}

void H1Sink::Start(AnswerHead& a) {
  s_.headSent = true;
  const bool http11 = r_.protoMinor >= 1;
  if (a.sendBody && !a.declared) {
    if (http11) {
      chunked_ = true;
    } else {
      s_.closeAfter = true;  // the end of the body is the end of the stream
    }
  }
  Headers& h = a.headers;
  SettleConnection(h, http11);

  std::string& head = s_.scratch();
  head.clear();
  head += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char code[16];
  auto [end, ec] = std::to_chars(code, code + sizeof code, a.status);
  (void)ec;
  head.append(code, end);
  head += ' ';
  std::string_view text = StatusText(a.status);
  if (text.empty()) {
    head += "status code ";
    head.append(code, end);
  } else {
    head += text;
  }
  head += "\r\n";
  for (const auto& [name, value] : h.All()) AppendField(head, name, value);
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  std::string_view body = a.held;
  std::string_view rest = a.rest;
  if (!chunked_) {
    iovec parts[3] = {{head.data(), head.size()},
                      {const_cast<char*>(body.data()), body.size()},
                      {const_cast<char*>(rest.data()), rest.size()}};
    s_.conn().Write(parts);
    return;
  }
  if (!rest.empty()) {
    // One chunk for all: the held bytes are copied to the front of the rest
    // only in this rare case (a handler that set no length).
    a.held.append(rest);
    body = a.held;
  }
  if (body.empty()) {
    // Nothing held back: a zero-size chunk would end the body early.
    iovec only[2] = {{head.data(), head.size()},
                     {const_cast<char*>("0\r\n\r\n"), a.finished ? 5u : 0u}};
    s_.conn().Write(only);
    return;
  }
  char size[24];
  auto [se, sec] = std::to_chars(size, size + sizeof size, body.size(), 16);
  (void)sec;
  std::string_view tail = a.finished ? "\r\n0\r\n\r\n" : "\r\n";
  iovec parts[5] = {{head.data(), head.size()},
                    {size, static_cast<size_t>(se - size)},
                    {const_cast<char*>("\r\n"), 2},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(tail.data()), tail.size()}};
  s_.conn().Write(parts);
}

void H1Sink::Body(std::string_view data) {
  if (!chunked_) {
    s_.conn().Write(data);
    return;
  }
  char size[24];
  auto [se, sec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)sec;
  iovec parts[4] = {{size, static_cast<size_t>(se - size)},
                    {const_cast<char*>("\r\n"), 2},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
  s_.conn().Write(parts);
}

void H1Sink::End() {
  if (chunked_) s_.conn().Write("0\r\n\r\n");
}
}  // namespace

void ServeHttp1(Conn& conn, const Handler& handler) {
  Session session(conn, handler);
  session.Run();
}

}  // namespace vantro::http::engine

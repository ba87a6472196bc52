// HTTP/2 over TLS with nghttp2. The connection thread owns the nghttp2
// session and only moves bytes; every stream's handler runs on its own thread
// and talks to the connection thread through its Stream record and a wake-up
// eventfd.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "http/engine.h"

namespace vantro::http::engine {
namespace {

constexpr uint32_t kMaxStreams = 250;
constexpr int32_t kWindow = 1 << 20;
// A handler that writes faster than the client reads waits beyond this.
constexpr size_t kMaxQueued = 256 * 1024;
// Outgoing frames are gathered up to this size before a TLS write.
constexpr size_t kFlushAt = 64 * 1024;

struct Shared;

struct Stream {
  int32_t id = 0;
  Request req;
  // Request body, filled by the connection thread.
  std::deque<std::string> in;
  size_t inOffset = 0;
  bool inEnd = false;
  size_t unconsumed = 0;     // read by the handler, not yet acknowledged
  size_t received = 0;       // bytes of DATA received
  size_t acknowledged = 0;   // bytes handed to nghttp2_session_consume
  bool discardBody = false;  // the handler is done; drop further data
  // Response, filled by the handler thread.
  bool headReady = false;
  bool headSubmitted = false;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> head;
  bool hasBody = false;
  std::string out;
  size_t outOffset = 0;
  bool outEnd = false;
  bool deferred = false;
  bool resume = false;
  bool reset = false;
  bool closed = false;  // the stream or the connection is gone
  bool queued = false;
  std::condition_variable cv;
};

struct Shared {
  std::mutex mu;
  int wakeFd = -1;
  bool dead = false;
  std::vector<std::shared_ptr<Stream>> ready;

  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  // Called with mu held. True when the caller must Wake() the connection
  // thread once mu is released: only the first stream queued since the
  // connection thread last took the list needs a wake-up, the others ride
  // along with it.
  [[nodiscard]] bool Queue(const std::shared_ptr<Stream>& s) {
    if (dead || s->queued) return false;
    s->queued = true;
    ready.push_back(s);
    return ready.size() == 1;
  }
  // Called without mu, so that the woken connection thread does not block on
  // it at once.
  void Wake() const {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }
};

bool IsConnectionHeader(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade";
}

// HTTP/2 field names are lower case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Names and values go on the wire without CR or LF, as in HTTP/1.x.
std::string NoNewlines(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> s)
      : shared_(std::move(shared)), s_(std::move(s)) {}
  std::optional<size_t> Read(std::span<char> out) override {
    std::unique_lock lock(shared_->mu);
    Stream& s = *s_;
    s.cv.wait(lock, [&] { return !s.in.empty() || s.inEnd || s.closed; });
    if (!s.in.empty()) {
      size_t n = 0;
      while (n < out.size() && !s.in.empty()) {
        const std::string& front = s.in.front();
        size_t take = std::min(out.size() - n, front.size() - s.inOffset);
        std::memcpy(out.data() + n, front.data() + s.inOffset, take);
        n += take;
        s.inOffset += take;
        if (s.inOffset == front.size()) {
          s.in.pop_front();
          s.inOffset = 0;
        }
      }
      s.unconsumed += n;
      if (shared_->Queue(s_)) {
        lock.unlock();
        shared_->Wake();
      }
      return n;
    }
    if (s.inEnd) return 0;
    return std::nullopt;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> s_;
};

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> s)
      : shared_(std::move(shared)), s_(std::move(s)) {}
  Headers& Header() override { return frozen_ ? scratch_ : headers_; }
  void WriteHeader(int status) override {
    if (frozen_) return;
    status_ = status;
    frozen_ = true;
    scratch_ = headers_;
  }
  void Write(std::string_view data) override {
    if (!frozen_) WriteHeader(200);
    if (!BodyAllowed(status_) || data.empty()) return;
    if (declared_) {
      // Bytes beyond a declared Content-Length would break the stream.
      uint64_t room = *declared_ - std::min(*declared_, written_);
      if (data.size() > room) data = data.substr(0, room);
      if (data.empty()) return;
    }
    written_ += data.size();
    if (headSent_) {
      Push(data, false);
      return;
    }
    held_.append(data);
    if (held_.size() > kHoldBack) SendHead(false);
  }
  void Finish() {
    if (!frozen_) WriteHeader(200);
    if (!headSent_) {
      SendHead(true);
      return;
    }
    Push({}, true);
  }

 private:
  void SendHead(bool finished) {
    headSent_ = true;
    const std::string& method = s_->req.method;
    CompleteHeaders(headers_, status_, method, held_, finished);
    isHead_ = method == "HEAD";
    declared_ = DeclaredLength(headers_);
    if (declared_ && held_.size() > *declared_) held_.resize(*declared_);
    std::vector<std::pair<std::string, std::string>> head;
    head.reserve(headers_.All().size());
    for (const auto& [name, value] : headers_.All()) {
      std::string lower = Lower(name);
      if (IsConnectionHeader(lower)) continue;
      head.emplace_back(NoNewlines(std::move(lower)), NoNewlines(value));
    }
    const bool body = BodyAllowed(status_) && !isHead_ && !(finished && held_.empty());
    std::unique_lock lock(shared_->mu);
    Stream& s = *s_;
    s.status = status_;
    s.head = std::move(head);
    s.hasBody = body;
    if (body) s.out = std::move(held_);
    s.outEnd = finished;
    s.headReady = true;
    if (finished) s.discardBody = true;
    const bool wake = shared_->Queue(s_);
    lock.unlock();
    held_.clear();
    if (wake) shared_->Wake();
  }

  void Push(std::string_view data, bool last) {
    std::unique_lock lock(shared_->mu);
    Stream& s = *s_;
    if (s.closed || !s.hasBody) {
      if (last) s.discardBody = true;
      return;
    }
    if (!data.empty()) {
      s.cv.wait(lock, [&] { return s.closed || s.out.size() - s.outOffset < kMaxQueued; });
      if (s.closed) return;
      s.out.append(data);
    }
    if (last) {
      s.outEnd = true;
      s.discardBody = true;
    }
    if (s.deferred) s.resume = true;
    if (shared_->Queue(s_)) {
      lock.unlock();
      shared_->Wake();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> s_;
  Headers headers_;
  Headers scratch_;
  bool frozen_ = false;
  bool headSent_ = false;
  bool isHead_ = false;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string held_;
};

void RunStream(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
               const Handler& handler) {
  H2Body body(shared, stream);
  H2Writer w(shared, stream);
  Request& r = stream->req;
  r.body = &body;
  if (Dispatch(handler, w, r, "http2:")) {
    w.Finish();
    return;
  }
  std::unique_lock lock(shared->mu);
  stream->reset = true;
  stream->discardBody = true;
  if (shared->Queue(stream)) {
    lock.unlock();
    shared->Wake();
  }
}

class H2Session {
 public:
  H2Session(Conn& conn, const Handler& handler) : conn_(conn), handler_(handler) {
    shared_ = std::make_shared<Shared>();
    shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  void Run();

 private:
  static H2Session& Self(void* p) { return *static_cast<H2Session*>(p); }
  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  bool Flush();
  void ProcessQueue();
  void StartHandler(const std::shared_ptr<Stream>& s);
  void Acknowledge(Stream& s, size_t n);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* p);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* p);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* p);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* src, void* p);
  static int SendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* src, void* p);

  Conn& conn_;
  const Handler& handler_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<Shared> shared_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::string out_;
};

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Session& self = Self(p);
  auto s = std::make_shared<Stream>();
  s->id = f->hd.stream_id;
  s->req.protoMajor = 2;
  s->req.protoMinor = 0;
  s->req.remoteAddr = self.conn_.remoteAddr();
  s->req.tls = self.conn_.ssl() != nullptr;
  self.streams_[s->id] = s;
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                        const uint8_t* value, size_t vlen, uint8_t, void* p) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = Self(p).Find(f->hd.stream_id);
  if (s == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), nlen);
  std::string_view v(reinterpret_cast<const char*>(value), vlen);
  Request& r = s->req;
  if (n == ":method") {
    r.method = v;
  } else if (n == ":path") {
    r.target = v;
  } else if (n == ":authority") {
    if (!r.headers.Has("host")) r.headers.Add("host", v);
  } else if (!n.starts_with(':')) {
    if (n == "host") r.headers.Del("host");
    r.headers.Add(n, v);
  }
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  H2Session& self = Self(p);
  auto it = self.streams_.find(f->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  std::shared_ptr<Stream> s = it->second;
  const bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end) s->inEnd = true;
    self.StartHandler(s);
    return 0;
  }
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && end) {
    std::lock_guard lock(self.shared_->mu);
    s->inEnd = true;
    s->cv.notify_all();
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* p) {
  H2Session& self = Self(p);
  Stream* s = self.Find(id);
  if (s == nullptr) {
    nghttp2_session_consume_connection(self.session_, len);
    return 0;
  }
  bool drop;
  {
    std::lock_guard lock(self.shared_->mu);
    s->received += len;
    drop = s->discardBody;
    if (!drop) {
      s->in.emplace_back(reinterpret_cast<const char*>(data), len);
      s->cv.notify_all();
    }
  }
  if (drop) self.Acknowledge(*s, len);
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* p) {
  H2Session& self = Self(p);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  std::shared_ptr<Stream> s = it->second;
  self.streams_.erase(it);
  std::lock_guard lock(self.shared_->mu);
  // Data that no handler will read still counts against the connection's
  // window.
  if (s->received > s->acknowledged) {
    nghttp2_session_consume_connection(session, s->received - s->acknowledged);
    s->acknowledged = s->received;
  }
  s->closed = true;
  s->cv.notify_all();
  return 0;
}

// An answer that is complete while the client still sends its body: tell the
// client to stop, as the protocol provides, instead of collecting the rest.
int H2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* f, void* p) {
  if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) ||
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  H2Session& self = Self(p);
  Stream* s = self.Find(f->hd.stream_id);
  if (s == nullptr) return 0;
  bool open;
  {
    std::lock_guard lock(self.shared_->mu);
    open = !s->inEnd;
  }
  if (open) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

// Only sizes the DATA frame: SendData copies the bytes straight from the
// stream into the outgoing buffer, instead of through nghttp2's frame buffer.
ssize_t H2Session::ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void* p) {
  H2Session& self = Self(p);
  auto* s = static_cast<Stream*>(src->ptr);
  std::lock_guard lock(self.shared_->mu);
  size_t available = s->out.size() - s->outOffset;
  if (available == 0) {
    if (s->outEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, available);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == available && s->outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Called within nghttp2_session_mem_send, right after ReadBody sized this
// frame; the handler may only have appended to the stream's bytes since.
int H2Session::SendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* src, void* p) {
  H2Session& self = Self(p);
  auto* s = static_cast<Stream*>(src->ptr);
  std::string& out = self.out_;
  out.append(reinterpret_cast<const char*>(framehd), 9);
  const size_t padlen = f->data.padlen;
  if (padlen > 0) out.push_back(static_cast<char>(padlen - 1));
  {
    std::lock_guard lock(self.shared_->mu);
    out.append(s->out, s->outOffset, length);
    s->outOffset += length;
    if (s->outOffset == s->out.size()) {
      s->out.clear();
      s->outOffset = 0;
    }
    s->cv.notify_all();
  }
  if (padlen > 1) out.append(padlen - 1, '\0');
  if (out.size() >= kFlushAt) {
    if (!self.conn_.Write(out)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    out.clear();
  }
  return 0;
}

void H2Session::Acknowledge(Stream& s, size_t n) {
  if (n == 0) return;
  s.acknowledged += n;
  nghttp2_session_consume(session_, s.id, n);
}

void H2Session::StartHandler(const std::shared_ptr<Stream>& s) {
  Request& r = s->req;
  if (r.method == "CONNECT" && r.target.empty()) {
    r.target = r.headers.Get("host").value_or("");
  }
  if (!SplitTarget(r)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  std::shared_ptr<Shared> shared = shared_;
  const Handler* handler = &handler_;
  if (!StartThread([shared, s, handler] { RunStream(shared, s, *handler); })) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  }
}

void H2Session::ProcessQueue() {
  uint64_t count;
  ssize_t r = ::read(shared_->wakeFd, &count, sizeof count);
  (void)r;
  std::vector<std::shared_ptr<Stream>> ready;
  {
    std::lock_guard lock(shared_->mu);
    ready.swap(shared_->ready);
    for (auto& s : ready) s->queued = false;
  }
  for (auto& s : ready) {
    std::unique_lock lock(shared_->mu);
    if (s->closed) continue;
    size_t consume = s->unconsumed;
    s->unconsumed = 0;
    if (s->discardBody) {
      // Nobody reads the rest: acknowledge what is buffered and drop it.
      for (const std::string& chunk : s->in) consume += chunk.size();
      if (!s->in.empty()) consume -= s->inOffset;
      s->in.clear();
      s->inOffset = 0;
    }
    const bool reset = s->reset;
    const bool submit = s->headReady && !s->headSubmitted && !reset;
    if (submit) s->headSubmitted = true;
    const bool resume = s->resume;
    s->resume = false;
    if (resume) s->deferred = false;
    lock.unlock();

    Acknowledge(*s, consume);
    if (reset) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      continue;
    }
    if (submit) {
      std::string status = std::to_string(s->status);
      std::vector<nghttp2_nv> nva;
      nva.reserve(s->head.size() + 1);
      auto add = [&](const std::string& n, const std::string& v) {
        nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
      };
      static const std::string kStatus = ":status";
      add(kStatus, status);
      for (const auto& [n, v] : s->head) add(n, v);
      nghttp2_data_provider provider{};
      provider.source.ptr = s.get();
      provider.read_callback = &H2Session::ReadBody;
      nghttp2_submit_response(session_, s->id, nva.data(), nva.size(),
                              s->hasBody ? &provider : nullptr);
    } else if (resume) {
      nghttp2_session_resume_data(session_, s->id);
    }
  }
}

// Sends everything nghttp2 has queued, gathered into few TLS writes.
bool H2Session::Flush() {
  out_.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n > 0) out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (n == 0 || out_.size() >= kFlushAt) {
      if (!out_.empty() && !conn_.Write(out_)) return false;
      if (n == 0) return true;
      out_.clear();
    }
  }
}

void H2Session::Run() {
  if (shared_->wakeFd < 0) return;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Session::OnFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Session::SendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as handlers read, so an unread body holds the client back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (session_ == nullptr) return;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);

  std::vector<char> buf(16 * 1024);
  for (;;) {
    if (!Flush()) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    bool readable = conn_.HasPending();
    if (!readable) {
      pollfd fds[2] = {{conn_.fd(), POLLIN, 0}, {shared_->wakeFd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) ProcessQueue();
      readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    if (!readable) continue;
    ssize_t n = conn_.Read(buf.data(), buf.size());
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()),
                                 static_cast<size_t>(n)) < 0) {
      Flush();
      break;
    }
  }
  std::lock_guard lock(shared_->mu);
  shared_->dead = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->cv.notify_all();
  }
  shared_->ready.clear();
}

}  // namespace

void ServeHttp2(Conn& conn, const Handler& handler) {
  H2Session session(conn, handler);
  session.Run();
}

}  // namespace vantro::http::engine

// HTTP/2 over TLS with nghttp2. The connection thread owns the nghttp2
// session and only moves bytes; every stream's handler runs on its own thread
// and talks to the connection thread through its Stream record and a wake-up
// eventfd.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/engine.h"

namespace vantro::http::engine {
namespace {

constexpr int32_t kWindow = 1 << 20;
// Stream resets a client may cause: a burst, then this many a second (the
// "rapid reset" attack opens and cancels streams to make handlers run for
// nothing). nghttp2 ends the connection beyond it.
constexpr uint64_t kResetBurst = 256;
constexpr uint64_t kResetsPerSecond = 32;
// CONTINUATION frames after one HEADERS frame: 8 of up to 16 KiB carry more
// than the header list allows.
constexpr size_t kMaxContinuations = 8;
// A stream held back by its client's or the process's handler cap looks
// again after this long (its own connection's handlers wake it as they end).
constexpr auto kRetryStart = std::chrono::milliseconds(20);
// What a waiting stream's record costs beside its header list.
constexpr size_t kStreamRecord = 1024;
// A handler that writes faster than the client reads waits beyond this.
constexpr size_t kMaxQueued = 256 * 1024;
// Outgoing frames are gathered up to this size before a TLS write.
constexpr size_t kFlushAt = 64 * 1024;
// Pieces of an answer at least this large are sent from the handler's own
// bytes while it waits, instead of being copied (static files are sent
// straight from the executable's image this way).
constexpr size_t kLendAt = 16 * 1024;

// Stream handlers in all and per client (ClientKey; "" counts only in all,
// without the lock: a local proxy's streams contend on nothing more).
class HandlerSlots {
 public:
  bool Take(const std::string& key) {
    if (total_.fetch_add(1) >= kMaxHandlers) {
      total_.fetch_sub(1);
      return false;
    }
    if (key.empty()) return true;
    std::lock_guard lock(mu_);
    size_t& mine = byClient_[key];
    if (mine < kMaxHandlersPerClient) {
      ++mine;
      return true;
    }
    total_.fetch_sub(1);
    return false;
  }
  void Give(const std::string& key) {
    total_.fetch_sub(1);
    if (key.empty()) return;
    std::lock_guard lock(mu_);
    auto it = byClient_.find(key);
    if (it != byClient_.end() && --it->second == 0) byClient_.erase(it);
  }

 private:
  std::atomic<size_t> total_{0};
  std::mutex mu_;
  std::unordered_map<std::string, size_t> byClient_;
};
// Never destroyed: a handler thread may still give its slot back while the
// process exits.
HandlerSlots& handlerSlots = *new HandlerSlots();

// Bytes held by streams waiting without a handler, all connections together.
std::atomic<size_t> waitingHeads{0};

bool TakeWaitingBudget(size_t n) {
  size_t used = waitingHeads.load(std::memory_order_relaxed);
  do {
    if (used + n > kWaitingHeadBudget) return false;
  } while (!waitingHeads.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

struct Shared;
struct Stream;

// What is queued to send: the copied bytes, or else the lent ones.
std::string_view Pending(const Stream& s);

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
  // A large piece of the answer lent by the waiting handler instead of
  // copied into out; sent once out is empty, and nothing is appended to out
  // while it is lent.
  std::string_view lent;
  size_t lentOffset = 0;
  bool outEnd = false;
  bool deferred = false;
  bool resume = false;
  bool reset = false;
  bool closed = false;   // the stream or the connection is gone
  bool aborted = false;  // reset by the client or by the server
  bool handlerDone = false;
  bool queued = false;
  size_t headerBytes = 0;  // header list size as SETTINGS_MAX_HEADER_LIST_SIZE counts it
  std::condition_variable cv;
  // Before its handler starts (connection thread only): the head is complete
  // and the body has not begun; the time the head ended or the stream was
  // ready to start; bytes of the waiting budget it holds.
  bool awaitBody = false;
  bool started = false;
  Clock::time_point since;
  size_t charged = 0;
};

struct Shared {
  std::mutex mu;
  int wakeFd = -1;
  bool dead = false;
  // Handlers of this connection still running, and whether a stream waits
  // for one of them to end (only then does the end wake the connection
  // thread: a wake-up per stream is most of an HTTP/2 answer's cost).
  std::atomic<size_t> running{0};
  std::atomic<bool> slotWanted{false};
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
  // Queues s and wakes the connection thread when it must be woken; lock (of
  // mu) is released on return.
  void Post(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Stream>& s) {
    const bool wake = Queue(s);
    lock.unlock();
    if (wake) Wake();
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

std::string NoNewlines(std::string s) {
  BlankLineBreaks(s);
  return s;
}

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> s)
      : shared_(std::move(shared)), s_(std::move(s)) {}
  std::optional<size_t> Read(std::span<char> out) override {
    if (TooLarge() || !CheckDeclared(DeclaredLength())) return std::nullopt;
    std::optional<size_t> n = ReadSome(out);
    if (n && !Count(*n)) return std::nullopt;
    return n;
  }

 private:
  std::optional<uint64_t> DeclaredLength() const {
    std::optional<std::string> v = s_->req.headers.Get("content-length");
    return v ? ParseLength(*v) : std::nullopt;
  }

  std::optional<size_t> ReadSome(std::span<char> out) {
    std::unique_lock lock(shared_->mu);
    Stream& s = *s_;
    const auto deadline = Clock::now() + CurrentLimits().progress;
    if (!s.cv.wait_until(lock, deadline, [&] { return !s.in.empty() || s.inEnd || s.closed; })) {
      // No byte of the body for too long: the stream ends here.
      s.reset = true;
      s.aborted = true;
      s.discardBody = true;
      shared_->Post(lock, s_);
      return std::nullopt;
    }
    // A reset request is withdrawn: what it sent before is not acted on.
    if (s.aborted) return std::nullopt;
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
      shared_->Post(lock, s_);
      return n;
    }
    if (s.inEnd) return 0;
    return std::nullopt;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> s_;
};

// HTTP/2 framing of an answer: the head and the body are handed to the
// connection thread, which turns them into HEADERS and DATA frames.
class H2Sink final : public AnswerSink {
 public:
  H2Sink(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> s)
      : shared_(std::move(shared)), s_(std::move(s)) {}

  void Start(AnswerHead& a) override {
    std::vector<std::pair<std::string, std::string>> head;
    head.reserve(a.headers.All().size());
    for (const auto& [name, value] : a.headers.All()) {
      std::string lower = Lower(name);
      if (IsConnectionHeader(lower)) continue;
      head.emplace_back(NoNewlines(std::move(lower)), NoNewlines(value));
    }
    const bool body = a.sendBody && !(a.finished && a.held.empty());
    std::unique_lock lock(shared_->mu);
    Stream& s = *s_;
    s.status = a.status;
    s.head = std::move(head);
    s.hasBody = body;
    if (body) s.out = std::move(a.held);
    s.outEnd = a.finished;
    s.headReady = true;
    if (a.finished) s.discardBody = true;
    shared_->Post(lock, s_);
    if (!a.rest.empty()) Push(a.rest, false);
  }
  void Body(std::string_view data) override { Push(data, false); }
  void End() override { Push({}, true); }

 private:
  void Push(std::string_view data, bool last) {
    std::unique_lock lock(shared_->mu);
    Stream& s = *s_;
    if (s.closed || !s.hasBody) {
      if (last) s.discardBody = true;
      return;
    }
    if (!data.empty()) {
      const auto deadline = Clock::now() + CurrentLimits().progress;
      if (!s.cv.wait_until(lock, deadline,
                           [&] { return s.closed || s.out.size() - s.outOffset < kMaxQueued; })) {
        // The client takes no byte of the answer: the stream ends here.
        s.reset = true;
        s.aborted = true;
        shared_->Post(lock, s_);
        return;
      }
      if (s.closed) return;
      // Lent bytes follow any copied ones (the held start of the answer).
      if (data.size() >= kLendAt) {
        Lend(lock, data);
        if (!last) return;
      } else {
        s.out.append(data);
      }
    }
    if (last) {
      s.outEnd = true;
      s.discardBody = true;
    }
    if (s.deferred) s.resume = true;
    shared_->Post(lock, s_);
  }

  // Hands data to the connection thread and waits until it has been framed
  // (or the stream is gone). A client that takes nothing for the progress
  // timeout has its stream reset; the bytes stay lent until the connection
  // thread has let go of the stream.
  void Lend(std::unique_lock<std::mutex>& lock, std::string_view data) {
    Stream& s = *s_;
    s.lent = data;
    s.lentOffset = 0;
    if (s.deferred) s.resume = true;
    shared_->Post(lock, s_);
    lock.lock();
    // Woken only when all is sent (not per frame); progress is looked at
    // when the deadline passes.
    auto sent = [&] { return s.closed || s.lentOffset == s.lent.size(); };
    for (size_t seen = s.lentOffset; !sent();) {
      const auto deadline = Clock::now() + CurrentLimits().progress;
      if (s.cv.wait_until(lock, deadline, sent) || s.lentOffset != seen) {
        seen = s.lentOffset;
        continue;
      }
      s.reset = true;
      s.aborted = true;
      shared_->Post(lock, s_);
      lock.lock();
      s.cv.wait(lock, [&] { return s.closed; });
    }
    s.lent = {};
    s.lentOffset = 0;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> s_;
};

void RunStream(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
               const Handler& handler) {
  H2Body body(shared, stream);
  H2Sink sink(shared, stream);
  Request& r = stream->req;
  AnswerWriter w(sink, r.method);
  r.body = &body;
  struct Done {
    Shared& shared;
    Stream& s;
    ~Done() {
      std::lock_guard lock(shared.mu);
      s.handlerDone = true;
    }
  } done{*shared, *stream};
  if (Dispatch(handler, w, r, "http2:")) {
    w.Finish();
    return;
  }
  std::unique_lock lock(shared->mu);
  stream->reset = true;
  stream->discardBody = true;
  shared->Post(lock, stream);
}

class H2Session {
 public:
  H2Session(Conn& conn, const Handler& handler) : conn_(conn), handler_(handler) {
    shared_ = std::make_shared<Shared>();
    shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    clientKey_ = ClientKey(conn.remoteAddr());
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
  bool Prepare(Stream& s);
  void Launch(const std::shared_ptr<Stream>& s);
  void StartQueued(Clock::time_point now);
  void ChargeWaiting();
  void Refund(Stream& s);
  void Refuse(Stream& s);
  void ExpireAwaiting(Clock::time_point now);
  void BodyBegins(const std::shared_ptr<Stream>& s);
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

  // The wait for the next event ends by this time.
  Clock::time_point Deadline() const;
  // Called when the deadline passed; false ends the connection.
  bool OnDeadline();
  void StartPending();

  Conn& conn_;
  const Handler& handler_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<Shared> shared_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  // Streams whose request can be acted on; their handlers start once the
  // bytes at hand are processed, so a reset in the same read cancels them.
  std::vector<std::shared_ptr<Stream>> pending_;
  // Streams waiting for their body's first byte, in the order of their heads.
  std::deque<std::shared_ptr<Stream>> awaiting_;
  // Streams ready to run, waiting for a handler, oldest first.
  std::deque<std::shared_ptr<Stream>> queue_;
  // Streams that began to wait during the bytes at hand, not yet charged.
  std::vector<std::shared_ptr<Stream>> uncharged_;
  size_t waitingBytes_ = 0;                   // charged by this connection's waiting streams
  std::optional<Clock::time_point> retryAt_;  // a cap beyond this connection held the queue
  std::string clientKey_;
  std::string out_;
  Clock::time_point lastMove_ = Clock::now();     // a byte was read or written
  std::optional<Clock::time_point> headStarted_;  // a header block is incomplete
};

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Session& self = Self(p);
  auto s = std::make_shared<Stream>();
  if (!self.headStarted_) self.headStarted_ = Clock::now();
  s->id = f->hd.stream_id;
  s->req.protoMajor = 2;
  s->req.protoMinor = 0;
  s->req.remoteAddr = self.conn_.remoteAddr();
  s->req.tls = self.conn_.ssl() != nullptr;
  s->req.peerCertificate = self.conn_.peerCertificate();
  self.streams_[s->id] = s;
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                        const uint8_t* value, size_t vlen, uint8_t, void* p) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = Self(p).Find(f->hd.stream_id);
  if (s == nullptr) return 0;
  // The advertised header list limit holds: an HPACK block that repeats a
  // table entry stays small on the wire but not here.
  s->headerBytes += nlen + vlen + 32;
  if (s->headerBytes > kMaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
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
    self.headStarted_.reset();
    s->since = Clock::now();
    if (end) {
      s->inEnd = true;
      self.pending_.push_back(s);
    } else {
      // No handler until the body begins: a body that never comes holds a
      // record, not a thread.
      s->awaitBody = true;
      self.awaiting_.push_back(s);
      self.uncharged_.push_back(s);
    }
    return 0;
  }
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && end) {
    {
      std::lock_guard lock(self.shared_->mu);
      s->inEnd = true;
      s->cv.notify_all();
    }
    self.BodyBegins(s);
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* p) {
  H2Session& self = Self(p);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) {
    nghttp2_session_consume_connection(self.session_, len);
    return 0;
  }
  Stream* s = it->second.get();
  if (len > 0) self.BodyBegins(it->second);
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

int H2Session::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* p) {
  H2Session& self = Self(p);
  self.headStarted_.reset();
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  std::shared_ptr<Stream> s = it->second;
  self.streams_.erase(it);
  self.Refund(*s);
  std::lock_guard lock(self.shared_->mu);
  // Data that no handler will read still counts against the connection's
  // window.
  if (s->received > s->acknowledged) {
    nghttp2_session_consume_connection(session, s->received - s->acknowledged);
    s->acknowledged = s->received;
  }
  s->closed = true;
  if (code != NGHTTP2_NO_ERROR) s->aborted = true;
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
  size_t available = Pending(*s).size();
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
    std::string_view pending = Pending(*s);
    if (pending.size() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;  // cannot happen
    out.append(pending.substr(0, length));
    if (s->out.size() > s->outOffset) {
      s->outOffset += length;
      if (s->outOffset == s->out.size()) {
        s->out.clear();
        s->outOffset = 0;
      }
      s->cv.notify_all();  // a writer may wait for room
    } else {
      s->lentOffset += length;
      if (s->lentOffset == s->lent.size()) s->cv.notify_all();
    }
  }
  if (padlen > 1) out.append(padlen - 1, '\0');
  if (out.size() >= kFlushAt) {
    if (!self.conn_.Write(out)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    out.clear();
  }
  return 0;
}

std::string_view Pending(const Stream& s) {
  if (s.out.size() > s.outOffset) return std::string_view(s.out).substr(s.outOffset);
  return s.lent.substr(s.lentOffset);
}

void H2Session::Acknowledge(Stream& s, size_t n) {
  if (n == 0) return;
  s.acknowledged += n;
  nghttp2_session_consume(session_, s.id, n);
}

// The target must be usable before the stream waits for anything.
bool H2Session::Prepare(Stream& s) {
  Request& r = s.req;
  if (r.method == "CONNECT" && r.target.empty()) {
    r.target = r.headers.Get("host").value_or("");
  }
  if (SplitTarget(r)) return true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
  return false;
}

// The handler slot (handlerSlots) is already taken.
void H2Session::Launch(const std::shared_ptr<Stream>& s) {
  Refund(*s);
  s->started = true;
  std::shared_ptr<Shared> shared = shared_;
  const Handler* handler = &handler_;
  shared->running.fetch_add(1);
  if (!StartThread([shared, s, handler, key = clientKey_] {
        RunStream(shared, s, *handler);
        handlerSlots.Give(key);
        shared->running.fetch_sub(1);
        if (shared->slotWanted.exchange(false)) shared->Wake();
      })) {
    shared->running.fetch_sub(1);
    handlerSlots.Give(clientKey_);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  }
}

// Starts waiting streams in order while the caps allow; refuses those that
// waited too long.
void H2Session::StartQueued(Clock::time_point now) {
  retryAt_.reset();
  while (!queue_.empty()) {
    std::shared_ptr<Stream> s = queue_.front();
    if (s->started || !streams_.contains(s->id)) {  // refused, or reset by the client
      queue_.pop_front();
      continue;
    }
    if (shared_->running.load() >= kMaxHandlersPerConnection) {
      shared_->slotWanted.store(true);
      // A handler that ended before the flag was set woke nobody.
      if (shared_->running.load() < kMaxHandlersPerConnection) continue;
      break;
    }
    if (!handlerSlots.Take(clientKey_)) {
      retryAt_ = now + kRetryStart;
      break;
    }
    queue_.pop_front();
    Launch(s);
  }
  const auto wait = CurrentLimits().progress;
  while (!queue_.empty() && now >= queue_.front()->since + wait) {
    Refuse(*queue_.front());
    queue_.pop_front();
  }
  if (queue_.empty()) retryAt_.reset();
}

// Streams that began to wait in the bytes just processed and still do pay
// for their records, or are refused.
void H2Session::ChargeWaiting() {
  for (const std::shared_ptr<Stream>& s : uncharged_) {
    if (s->started || s->charged > 0 || !streams_.contains(s->id)) continue;
    const size_t cost = s->headerBytes + kStreamRecord;
    if (waitingBytes_ + cost > kMaxWaitingHeaders || !TakeWaitingBudget(cost)) {
      Refuse(*s);
      continue;
    }
    s->charged = cost;
    waitingBytes_ += cost;
  }
  uncharged_.clear();
}

void H2Session::Refund(Stream& s) {
  if (s.charged == 0) return;
  waitingHeads.fetch_sub(s.charged, std::memory_order_relaxed);
  waitingBytes_ -= s.charged;
  s.charged = 0;
}

// Never acted on: the client may send it again.
void H2Session::Refuse(Stream& s) {
  s.awaitBody = false;
  s.started = true;  // nothing of it is to run any more
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
}

// A body that has not begun within the head deadline refuses its stream.
void H2Session::ExpireAwaiting(Clock::time_point now) {
  const auto wait = CurrentLimits().head;
  while (!awaiting_.empty()) {
    Stream& s = *awaiting_.front();
    if (s.awaitBody && streams_.contains(s.id)) {
      if (now < s.since + wait) break;
      Refuse(s);
    }
    awaiting_.pop_front();
  }
}

void H2Session::BodyBegins(const std::shared_ptr<Stream>& s) {
  if (!s->awaitBody) return;
  s->awaitBody = false;
  pending_.push_back(s);
}

void H2Session::StartPending() {
  std::vector<std::shared_ptr<Stream>> pending;
  pending.swap(pending_);
  const Clock::time_point now = Clock::now();
  for (auto& s : pending) {
    if (!streams_.contains(s->id) || !Prepare(*s)) continue;
    s->since = now;
    queue_.push_back(s);
    uncharged_.push_back(s);
  }
  StartQueued(now);
  ChargeWaiting();
}

Clock::time_point H2Session::Deadline() const {
  const Limits& limits = CurrentLimits();
  Clock::time_point d = lastMove_ + (streams_.empty() ? limits.idle : limits.progress);
  if (headStarted_) d = std::min(d, *headStarted_ + limits.head);
  // A stream at the front may have started or closed meanwhile: waking early
  // for it costs one look.
  if (!awaiting_.empty()) d = std::min(d, awaiting_.front()->since + limits.head);
  if (!queue_.empty()) d = std::min(d, queue_.front()->since + limits.progress);
  if (retryAt_) d = std::min(d, *retryAt_);
  return d;
}

bool H2Session::OnDeadline() {
  const Limits& limits = CurrentLimits();
  const Clock::time_point now = Clock::now();
  if (headStarted_ && now >= *headStarted_ + limits.head) return false;
  ExpireAwaiting(now);
  if (!queue_.empty()) StartQueued(now);
  if (streams_.empty()) return now < lastMove_ + limits.idle;
  if (now < lastMove_ + limits.progress) return true;
  // Nothing moved for the progress timeout: streams whose handler is done
  // wait for a client that takes nothing; streams with a running handler
  // are ended by the handler's own waits.
  std::vector<int32_t> stalled;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& [id, s] : streams_) {
      if (s->handlerDone) stalled.push_back(id);
    }
  }
  for (int32_t id : stalled) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  lastMove_ = now;
  return true;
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
      if (!out_.empty()) {
        if (!conn_.Write(out_)) return false;
        lastMove_ = Clock::now();
      }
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
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetsPerSecond);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (session_ == nullptr) return;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);

  std::vector<char> buf(16 * 1024);
  for (;;) {
    if (!Flush()) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    conn_.SetPhase(!streams_.empty() ? Phase::kBusy
                   : headStarted_    ? Phase::kStarted
                                     : Phase::kIdle);
    bool readable = conn_.HasPending();
    if (!readable) {
      pollfd fds[2] = {{conn_.fd(), POLLIN, 0}, {shared_->wakeFd, POLLIN, 0}};
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(Deadline() - Clock::now()).count();
      int r = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) {
        if (Clock::now() >= Deadline() && !OnDeadline()) break;
        continue;
      }
      if (fds[1].revents & POLLIN) {
        ProcessQueue();
        if (!queue_.empty()) StartQueued(Clock::now());
      }
      readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    if (!readable) continue;
    ssize_t n = conn_.Read(buf.data(), buf.size());
    if (n <= 0) break;
    lastMove_ = Clock::now();
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()),
                                 static_cast<size_t>(n)) < 0) {
      Flush();
      break;
    }
    StartPending();
    ExpireAwaiting(lastMove_);  // a busy connection may never reach OnDeadline
  }
  for (auto& [id, s] : streams_) Refund(*s);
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

// The listening socket, the accept loop and the TLS key pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/engine.h"
#include "http/server.h"
#include "log/log.h"
#include "utils/openssl_ptr.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::http {
namespace {

using engine::Clock;
using engine::Conn;

using SslCtxPtr = utils::OsslPtr<SSL_CTX, SSL_CTX_free>;
using utils::PKeyPtr;
using utils::X509Ptr;

std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Our preference order decides, not the client's.
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The certificate and its chain: every "CERTIFICATE" block, in order.
Result<std::vector<X509Ptr>> ParseChain(std::string_view text, const std::string& file) {
  std::vector<X509Ptr> chain;
  bool anyBlock = false;
  std::string_view rest = text;
  while (std::optional<utils::PemBlock> b = utils::DecodeNextPEM(rest)) {
    anyBlock = true;
    if (b->type != "CERTIFICATE") continue;
    const unsigned char* p = b->bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b->bytes.size())));
    if (!cert) return Fail("tls: failed to parse certificate from " + file);
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) {
    if (!anyBlock) return Fail("tls: failed to find any PEM data in certificate input");
    return Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  return chain;
}

// The first block whose type ends in "PRIVATE KEY"; the decoded bytes of
// every block are wiped.
Result<PKeyPtr> ParseKey(std::string_view text, const KeyReader& readKey) {
  bool anyBlock = false;
  std::string_view rest = text;
  while (std::optional<utils::PemBlock> b = utils::DecodeNextPEM(rest)) {
    anyBlock = true;
    utils::Wiped wipeBytes{b->bytes};
    if (!b->type.ends_with("PRIVATE KEY")) continue;
    Result<PKeyPtr> key = readKey ? readKey(*b) : Fail("no key reader");
    if (!key) return Fail("tls: failed to parse private key");
    return key;
  }
  if (!anyBlock) return Fail("tls: failed to find any PEM data in key input");
  return Fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
}

// The client's certificate is never judged during the handshake: one from
// another CA, an expired or a revoked one, or none at all, still connects, and
// the handlers that authenticate by it decide (they also see what the CRL
// says, which the handshake does not).
int AcceptAnyClientCert(int, X509_STORE_CTX*) { return 1; }

using IssuerNames = std::function<std::vector<std::string>()>;

// Names the acceptable issuers in this connection's certificate request; with
// none to name (no CA yet) no certificate is asked for: an empty list would
// let a browser offer every certificate its user has.
void SetClientCaList(SSL* ssl, const IssuerNames& issuers) {
  const std::vector<std::string> wanted = issuers();
  STACK_OF(X509_NAME)* names = wanted.empty() ? nullptr : sk_X509_NAME_new_null();
  if (names == nullptr) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  for (const std::string& der : wanted) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    if (name != nullptr && sk_X509_NAME_push(names, name) == 0) X509_NAME_free(name);
  }
  ERR_clear_error();
  SSL_set_client_CA_list(ssl, names);  // takes ownership
}

// The DER of the certificate the client presented, "" when none.
std::string PeerCertificate(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr) return {};
  unsigned char* out = nullptr;
  const int n = i2d_X509(peer, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

Result<SslCtxPtr> MakeTlsContext(const TlsFiles& files) {
  Result<std::string> certText = utils::ReadWholeFile(files.certFile);
  if (!certText) return Fail(certText.error());
  Result<std::string> keyText = utils::ReadWholeFile(files.keyFile);
  if (!keyText) return Fail(keyText.error());
  utils::Wiped wipeKeyText{*keyText};
  Result<std::vector<X509Ptr>> chain = ParseChain(*certText, files.certFile);
  if (!chain) return Fail(chain.error());
  Result<PKeyPtr> key = ParseKey(*keyText, files.readKey);
  if (!key) return Fail(key.error());
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail("tls: cannot create context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 suites with forward secrecy and AEAD only: OpenSSL's default list
  // also accepts RSA key exchange and CBC suites (and HTTP/2 forbids the
  // latter). TLS 1.3 suites are all of that kind and set apart.
  if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    ERR_clear_error();
    return Fail("tls: cannot set cipher suites");
  }
  // Idle connections keep no record buffers.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx.get(), &SelectAlpn, nullptr);
  if (SSL_CTX_use_certificate(ctx.get(), chain->front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  for (size_t i = 1; i < chain->size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), (*chain)[i].get());
  if (files.clientCertIssuers) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &AcceptAnyClientCert);
    // Resumed sessions keep the certificate; the context needs an id for them.
    static const unsigned char kSessionContext[] = "vantro";
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

bool LooksLikeHttp(std::string_view first5) {
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first5 == m) return true;
  }
  return false;
}

std::string HandshakeReason(SSL* ssl, int rc) {
  unsigned long err = ERR_peek_last_error();
  if (err != 0) {
    const char* reason = ERR_reason_error_string(err);
    ERR_clear_error();
    return reason != nullptr ? reason : "handshake failure";
  }
  int code = SSL_get_error(ssl, rc);
  if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) return "EOF";
  return "handshake failure";
}

// Waits (until deadline) for the first five bytes of the connection without
// taking them: enough to tell a TLS record from a plain HTTP request.
ssize_t PeekFirst(int fd, char (&first)[5], Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, first, sizeof first, MSG_PEEK);
    if (n == 5 || n == 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    if (n > 0) {
      // Some bytes are there and poll would say so at once: wait a little for
      // the rest instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 10)));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
  }
}

void ServeTls(Conn& conn, SSL_CTX* ctx, const IssuerNames* issuers, const Handler& handler) {
  const Clock::time_point deadline = Clock::now() + CurrentLimits().handshake;
  char first[5];
  ssize_t n = PeekFirst(conn.fd(), first, deadline);
  if (n > 0) conn.SetPhase(engine::Phase::kStarted);
  if (n == 5 && LooksLikeHttp(std::string_view(first, 5))) {
    log::Printf("http: TLS handshake error from " + conn.remoteAddr() +
                ": client sent an HTTP request to an HTTPS server");
    conn.Write("HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    conn.LingerClose();
    return;
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return;
  if (issuers != nullptr && *issuers) SetClientCaList(ssl, *issuers);
  int rc = conn.Accept(ssl, deadline);
  if (rc != 1) {
    log::Printf("http: TLS handshake error from " + conn.remoteAddr() + ": " +
                (conn.timedOut() ? std::string("i/o timeout") : HandshakeReason(ssl, rc)));
    return;
  }
  // Connected and quiet: like a kept-alive connection (browsers open some
  // ahead of need).
  conn.SetPhase(engine::Phase::kIdle);
  if (issuers != nullptr && *issuers) conn.SetPeerCertificate(PeerCertificate(ssl));
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  if (std::string_view(reinterpret_cast<const char*>(proto), protoLen) == "h2") {
    engine::ServeHttp2(conn, handler);
  } else {
    engine::ServeHttp1(conn, handler);
  }
}

// Open connections, in all and per client (engine::ClientKey). A slot is
// taken at accept and given back when the connection's thread is done with it.
//
// When the total is reached, a newcomer still gets in while some open
// connection has no request in hand: the oldest of those is shut down (silent
// ones first, then kept-alive ones, then those with a request still arriving),
// so idle sockets from many addresses cannot keep a complete request out.
// Shut-down connections count until their thread has closed them, which is at
// once; at most kMaxEvicting of them at a time, so the descriptors they still
// hold stay within kSpareFds.
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t max) : max_(max), perClient_(std::min(max, kMaxPerClient)) {}

  // 0 when refused, otherwise the slot's ticket for Give.
  uint64_t Take(const std::string& key, const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    if (!key.empty()) {
      auto it = byClient_.find(key);
      if (it != byClient_.end() && it->second >= perClient_) return 0;
    }
    if (total_ - evicting_ >= max_ && !EvictOne()) return 0;
    if (!key.empty()) ++byClient_[key];
    ++total_;
    slots_.emplace(++next_, Slot{key, conn});
    return next_;
  }

  void Give(uint64_t ticket) {
    bool last;
    {
      std::lock_guard lock(mu_);
      auto slot = slots_.find(ticket);
      if (slot == slots_.end()) return;
      const std::string& key = slot->second.key;
      if (auto it = byClient_.find(key); it != byClient_.end() && --it->second == 0) {
        byClient_.erase(it);
      }
      if (slot->second.evicted) --evicting_;
      slots_.erase(slot);
      last = --total_ == 0;
    }
    // The last connection is gone: what a burst allocated in the threads'
    // malloc arenas goes back to the system, so idle means small again.
    if (last) malloc_trim(0);
  }

 private:
  struct Slot {
    std::string key;
    std::weak_ptr<Conn> conn;  // alive (its descriptor open) until its thread is done
    bool evicted = false;
  };

  // Shuts down the oldest connection of the lowest phase below kBusy; false
  // when every connection has a request in hand (or enough are going).
  bool EvictOne() {
    if (evicting_ >= kMaxEvicting) return false;
    Slot* pick = nullptr;
    std::shared_ptr<Conn> pickConn;
    engine::Phase best = engine::Phase::kBusy;
    for (auto& [ticket, slot] : slots_) {  // oldest first
      if (slot.evicted) continue;
      std::shared_ptr<Conn> c = slot.conn.lock();
      if (!c) continue;
      const engine::Phase p = c->phase();
      if (p < best) {
        best = p;
        pick = &slot;
        pickConn = std::move(c);
        if (p == engine::Phase::kSilent) break;
      }
    }
    if (pick == nullptr) return false;
    pick->evicted = true;
    ++evicting_;
    // Its thread sees the end of the stream and closes the connection; the
    // descriptor stays open until then, so this cannot reach another socket.
    ::shutdown(pickConn->fd(), SHUT_RDWR);
    return true;
  }

  std::mutex mu_;
  const size_t max_;
  const size_t perClient_;
  size_t total_ = 0;
  size_t evicting_ = 0;
  uint64_t next_ = 0;
  std::map<uint64_t, Slot> slots_;  // by ticket: oldest first
  std::unordered_map<std::string, size_t> byClient_;
};

// Lets the process open as many files as its hard limit allows: the soft
// limit (often 1024) would otherwise cap connections below MAX_CONNECTIONS.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

bool IsTemporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN ||
         err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN ||
         err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH ||
         err == EPERM;
}

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, std::string shown, SslCtxPtr ctx, IssuerNames issuers, int spare)
      : fd_(fd),
        shown_(std::move(shown)),
        ctx_(std::move(ctx)),
        issuers_(std::move(issuers)),
        spare_(spare) {}
  ~TcpListener() override {
    ::close(fd_);
    if (spare_ >= 0) ::close(spare_);
  }

  int Port() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  std::string Serve(Handler handler) override {
    // A client that goes away mid-answer must not end the process: TLS writes
    // go through write(2), which raises SIGPIPE on a closed socket.
    ::signal(SIGPIPE, SIG_IGN);
    auto shared = std::make_shared<const Handler>(std::move(handler));
    // One count for all listeners (HTTPS and its plain-HTTP companion): the
    // limits are the process's.
    static const auto counts = std::make_shared<ConnectionTable>(CurrentLimits().maxConnections);
    auto count = counts;
    SSL_CTX* ctx = ctx_.get();
    const IssuerNames* issuers = &issuers_;  // lives as long as the listener serves
    int delayMs = 0;
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        std::string what = "accept tcp " + shown_ + ": accept4: " + utils::ErrnoText(err);
        if (!IsTemporary(err)) return what;
        delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
        std::string pause = delayMs >= 1000 ? std::string("1s") : std::to_string(delayMs) + "ms";
        log::Printf("http: Accept error: " + what + "; retrying in " + pause);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // A shortage that outlasts a few pauses is not a burst of closing
        // connections: refuse the oldest waiting client rather than let the
        // queue stall.
        if ((err == EMFILE || err == ENFILE) && delayMs >= 320) RefuseOne();
        continue;
      }
      delayMs = 0;
      std::string remote = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
      const std::string key = engine::ClientKey(remote);
      auto conn = std::make_shared<Conn>(fd, std::move(remote));
      const uint64_t ticket = count->Take(key, conn);
      if (ticket == 0) continue;  // over a limit: closed at once, the queue keeps moving
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool started = engine::StartThread([conn, shared, ctx, issuers, count, ticket]() mutable {
        if (ctx != nullptr) {
          ServeTls(*conn, ctx, issuers, *shared);
        } else {
          engine::ServeHttp1(*conn, *shared);
        }
        conn.reset();  // closed before its slot is given back
        count->Give(ticket);
      });
      if (!started) count->Give(ticket);
    }
  }

 private:
  // Out of descriptors: one kept in reserve is given up to take the oldest
  // waiting connection off the queue and close it, so that clients are
  // refused rather than left hanging while accepting stalls.
  void RefuseOne() {
    if (spare_ < 0) return;
    ::close(spare_);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  int fd_;
  std::string shown_;
  SslCtxPtr ctx_;
  IssuerNames issuers_;
  int spare_;
};

Result<int> OpenSocket(std::string_view address, std::string* shown) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(prefix + "address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "0";
  bool numeric = port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric && (port.size() > 5 || std::stoi(port) > 65535)) {
    return Fail(prefix + "address " + port + ": invalid port");
  }
  if (!numeric && getservbyname(port.c_str(), "tcp") == nullptr) {
    return Fail(prefix + "lookup tcp/" + port + ": unknown port");
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0 || found == nullptr) {
    return Fail(prefix + "lookup " + host + ": " +
                (rc == EAI_NONAME ? std::string("no such host") : std::string(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  // Like most servers, prefer the IPv4 address of a name that has both.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(prefix + "socket: " + utils::ErrnoText(errno));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(prefix + "bind: " + utils::ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(prefix + "listen: " + utils::ErrnoText(err));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *shown = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
  return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(std::string_view address,
                                         const std::optional<TlsFiles>& tls) {
  RaiseFileLimit();
  // Large buffers (request heads, answers) come from mmap and go back to the
  // system when freed; glibc would otherwise raise this threshold after the
  // first such free and keep later ones in its arenas for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Fixing that threshold also fixes the trim threshold at 128 KiB, which
  // would hand the top of each thread's arena back (and fault it in again) on
  // nearly every answer; idle memory is handed back by malloc_trim instead,
  // once the last connection is gone.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // The reserve descriptor is open before the socket listens: once clients
  // can connect, the process holds every descriptor it keeps while idle.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto fail = [&](const vantro::Error& e) {
    if (spare >= 0) ::close(spare);
    return Fail(e);
  };
  std::string shown;
  Result<int> fd = OpenSocket(address, &shown);
  if (!fd) return fail(fd.error());
  SslCtxPtr ctx;
  if (tls) {
    Result<SslCtxPtr> made = MakeTlsContext(*tls);
    if (!made) {
      ::close(*fd);
      return fail(made.error());
    }
    ctx = std::move(*made);
  }
  IssuerNames issuers = tls ? tls->clientCertIssuers : IssuerNames();
  return std::unique_ptr<Listener>(
      new TcpListener(*fd, shown, std::move(ctx), std::move(issuers), spare));
}

std::string ListenAndServe(std::string_view address, Handler handler,
                           const std::optional<TlsFiles>& tls) {
  Result<std::unique_ptr<Listener>> listener = Listen(address, tls);
  if (!listener) return listener.error();
  return (*listener)->Serve(std::move(handler));
}

}  // namespace vantro::http

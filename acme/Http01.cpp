// http-01 validation (RFC 8555, section 8.3): a plain HTTP/1.1 GET of
// http://NAME/.well-known/acme-challenge/TOKEN must answer 200 with the key
// authorization. Everything runs within one deadline (resolving, connecting,
// sending, reading, every redirect hop alike), and one answer is read up to
// kMaxChallengeAnswer bytes, so a slow or endless peer holds neither a worker
// nor memory for long.
//
// The answer's body may be framed by Content-Length, by the chunked coding
// (Node's http module and streaming servers send it, RFC 9112 section 7.1)
// or by the end of the connection. Redirects are followed, at most
// kMaxRedirects, and only to http or https on ports 80 and 443: a validation
// must not become a way to reach any port of any machine on the network. An
// https hop checks no certificate chain (what proves control is the answer).
//
// Test settings: ACME_VALIDATION_HOST, when set, is the address connected to
// instead of every hop's host (the Host header still names the host), and
// ACME_HTTP01_PORT and ACME_TLSALPN01_PORT are connected to instead of 80
// and 443, for the first hop and for redirects alike; a redirect still has to
// name 80 or 443 (or no port), whatever those settings say.
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "acme/internal.h"
#include "config/config.h"

namespace vantro::acme::internal {
namespace {

constexpr int kMaxRedirects = 10;

int MillisLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int left = MillisLeft(deadline);
  return left > 0 && ::poll(&p, 1, left) == 1;
}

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

// ---- Reading an answer --------------------------------------------------------------------

namespace {

std::unexpected<Problem> Malformed(const std::string& what) {
  return Refuse(403, "unauthorized", "the challenge answer " + what);
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::optional<size_t> Decimal(std::string_view s) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// What the head says about the answer.
struct Head {
  int status = 0;
  std::optional<size_t> contentLength;
  bool chunked = false;
  std::string location;
};

// "HTTP/1.x SSS reason" and the fields (RFC 9112, sections 4 and 5).
Answer<Head> ParseHead(std::string_view head) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !digit(7) || line[8] != ' ' ||
      !digit(9) || !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' ')) {
    return Malformed("has a malformed status line");
  }
  Head h;
  h.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  std::optional<std::string> transferEncoding;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(field.begin(), field.begin() + static_cast<ptrdiff_t>(colon), IsTokenChar)) {
      return Malformed("has a malformed header field");
    }
    const std::string name = LowerText(field.substr(0, colon));
    const std::string_view value = TrimOws(field.substr(colon + 1));
    if (name == "content-length") {
      auto n = Decimal(value);
      if (!n || (h.contentLength && *h.contentLength != *n)) {
        return Malformed("has a malformed Content-Length");
      }
      h.contentLength = n;
    } else if (name == "transfer-encoding") {
      transferEncoding = transferEncoding ? *transferEncoding + "," : "";
      *transferEncoding += LowerText(value);
    } else if (name == "location") {
      h.location = std::string(value);
    }
  }
  if (transferEncoding) {
    // Chunked, and nothing else, is what an http-01 answer can need.
    if (TrimOws(*transferEncoding) != "chunked") {
      return Malformed("uses a transfer coding other than chunked");
    }
    h.chunked = true;  // and the coding ends the body, whatever Content-Length says
  }
  return h;
}

// The chunked body starting at raw[0] (RFC 9112, section 7.1): nullopt while
// incomplete. Chunk extensions and trailer fields are read and ignored.
Answer<std::optional<std::string>> Dechunk(std::string_view raw) {
  std::string body;
  size_t pos = 0;
  for (;;) {
    const size_t lineEnd = raw.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view line = raw.substr(pos, lineEnd - pos);
    size_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    const std::string_view after(end, static_cast<size_t>(line.data() + line.size() - end));
    if (end == line.data() || ec != std::errc{} ||
        !(after.empty() || TrimOws(after).starts_with(';'))) {
      return Malformed("has a malformed chunk");
    }
    pos = lineEnd + 2;
    if (size == 0) break;
    if (size > kMaxChallengeBody - body.size()) return Malformed("is too large");
    if (raw.size() - pos < size + 2) return std::nullopt;
    if (raw.substr(pos + size, 2) != "\r\n") return Malformed("has a malformed chunk");
    body.append(raw.substr(pos, size));
    pos += size + 2;
  }
  for (;;) {  // trailer fields up to an empty line
    const size_t lineEnd = raw.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    if (lineEnd == pos) return body;
    pos = lineEnd + 2;
  }
}

}  // namespace

Answer<std::optional<HttpAnswer>> ReadHttpAnswer(std::string_view raw, bool ended) {
  // Whatever comes first must be able to become "HTTP/1.".
  constexpr std::string_view kVersion = "HTTP/1.";
  if (raw.substr(0, kVersion.size()) != kVersion.substr(0, std::min(raw.size(), kVersion.size()))) {
    return Malformed("is not HTTP");
  }
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (raw.size() > kMaxChallengeAnswer) return Malformed("is too large");
    if (ended && raw.empty()) return Malformed("is empty");
    if (ended) return Malformed(raw.size() < 12 ? "has a malformed status line" : "ended early");
    return std::nullopt;
  }
  auto head = ParseHead(raw.substr(0, headEnd));
  if (!head) return std::unexpected(head.error());
  std::string_view rest = raw.substr(headEnd + 4);
  // Interim answers (100 Continue, 103 Early Hints) come before the real one.
  if (head->status >= 100 && head->status < 200 && head->status != 101) {
    return ReadHttpAnswer(rest, ended);
  }
  HttpAnswer answer;
  answer.status = head->status;
  answer.location = std::move(head->location);
  if (answer.status != 200) return answer;  // only a 200's body matters
  if (head->chunked) {
    auto body = Dechunk(rest);
    if (!body) return std::unexpected(body.error());
    if (!*body) {
      if (ended) return Malformed("ended early");
      return std::nullopt;
    }
    answer.body = std::move(**body);
    return answer;
  }
  if (head->contentLength) {
    if (*head->contentLength > kMaxChallengeBody) return Malformed("is too large");
    if (rest.size() < *head->contentLength) {
      if (ended) return Malformed("ended early");
      return std::nullopt;
    }
    answer.body = std::string(rest.substr(0, *head->contentLength));
    return answer;
  }
  if (!ended) return std::nullopt;  // the end of the connection ends the body
  if (rest.size() > kMaxChallengeBody) return Malformed("is too large");
  answer.body = std::string(rest);
  return answer;
}

// ---- Redirects ------------------------------------------------------------------------------

namespace {

// The Location quoted in a reason: short, and only what the log may print.
std::string Quoted(std::string_view location) {
  return "\"" + std::string(location.substr(0, 100)) + (location.size() > 100 ? "..." : "") + "\"";
}

}  // namespace

Answer<HttpTarget> RedirectTarget(const HttpTarget& from, std::string_view location) {
  location = TrimOws(location);
  const auto refuse = [&](const std::string& why) {
    return Refuse(403, "unauthorized", "the redirect to " + Quoted(location) + " " + why);
  };
  if (location.empty()) return Refuse(403, "unauthorized", "a redirect has no Location");
  for (const char c : location) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return refuse("is not a URL");
    }
  }
  std::string_view ref = location.substr(0, location.find('#'));
  HttpTarget to = from;

  // A scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" (RFC 3986, 3.1).
  const size_t colon = ref.find(':');
  const size_t firstDelim = ref.find_first_of("/?");
  if (colon != std::string_view::npos && colon < firstDelim && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(ref[0])) != 0) {
    const std::string scheme = LowerText(ref.substr(0, colon));
    if (scheme != "http" && scheme != "https") return refuse("is not to http or https");
    to.https = scheme == "https";
    ref.remove_prefix(colon + 1);
    if (!ref.starts_with("//")) return refuse("is not a URL");
  }
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    const size_t authorityEnd = ref.find_first_of("/?");
    std::string_view authority = ref.substr(0, authorityEnd);
    ref = authorityEnd == std::string_view::npos ? "" : ref.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) return refuse("names a user");
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return refuse("names no valid host");
      host = authority.substr(1, close - 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) return refuse("names no valid host");
      if (!after.empty()) port = after.substr(1);
      auto ip = CanonicalIp(host);
      if (!ip || ip->find(':') == std::string::npos) return refuse("names no valid host");
      to.host = *ip;
    } else {
      if (const size_t c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
      std::string name = LowerText(host);
      if (name.ends_with('.')) name.pop_back();
      if (auto ip = CanonicalIp(name); ip && ip->find(':') == std::string::npos) {
        to.host = *ip;
      } else if (IsHostName(name)) {
        to.host = name;
      } else {
        return refuse("names no valid host");
      }
    }
    to.port = to.https ? 443 : 80;
    if (!port.empty()) {
      if (port != "80" && port != "443") return refuse("is to a port other than 80 and 443");
      to.port = port == "80" ? 80 : 443;
    }
    to.path = ref.empty() ? "/" : ref.starts_with('?') ? "/" + std::string(ref) : std::string(ref);
    return to;
  }
  if (ref.starts_with('/')) {
    to.path = std::string(ref);
  } else {
    // A relative path replaces the last segment of the current one.
    const std::string_view current = std::string_view(from.path).substr(0, from.path.find('?'));
    const std::string_view dir = current.substr(0, current.rfind('/') + 1);
    to.path = ref.starts_with('?') ? std::string(current) + std::string(ref)
                                   : std::string(dir) + std::string(ref);
  }
  return to;
}

// ---- One exchange ---------------------------------------------------------------------------

namespace {

// A connection, plain or TLS, with the validation's deadline on every step.
class Connection {
 public:
  Connection(int fd, SSL* ssl, Clock::time_point deadline)
      : fd_(fd), ssl_(ssl), deadline_(deadline) {}

  [[nodiscard]] Answer<void> SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n =
          ssl_ != nullptr
              ? TlsStep([&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); })
              : PlainSend(data);
      if (n == -2) return Refuse(400, "connection", "timeout sending the request");
      if (n <= 0) return Refuse(400, "connection", "the connection broke while sending");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Bytes read (0 at the end of the stream), -1 on a failure, -2 on timeout.
  ssize_t Receive(char* buf, size_t size) {
    if (ssl_ != nullptr) {
      return TlsStep([&] { return SSL_read(ssl_, buf, static_cast<int>(size)); });
    }
    if (!WaitFor(fd_, POLLIN, deadline_)) return -2;
    return ::recv(fd_, buf, size, 0);
  }

 private:
  ssize_t PlainSend(std::string_view data) {
    if (!WaitFor(fd_, POLLOUT, deadline_)) return -2;
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }

  template <class Step>
  ssize_t TlsStep(Step step) {
    for (;;) {
      const int rc = step();
      if (rc > 0) return rc;
      const int err = SSL_get_error(ssl_, rc);
      ERR_clear_error();
      // A peer that closes without close_notify ends the stream as well: the
      // framing, when there is one, tells a cut answer apart.
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && rc == 0)) return 0;
      const short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                           : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
      if (events == 0) return -1;
      if (!WaitFor(fd_, events, deadline_)) return -2;
    }
  }

  int fd_;
  SSL* ssl_;
  Clock::time_point deadline_;
};

Answer<HttpAnswer> Exchange(Connection& c, const std::string& request) {
  if (auto sent = c.SendAll(request); !sent) return std::unexpected(sent.error());
  std::string raw;
  char buf[2048];
  for (;;) {
    const ssize_t n = c.Receive(buf, sizeof buf);
    if (n == -2) return Refuse(400, "connection", "timeout reading the answer");
    if (n < 0) return Refuse(400, "connection", "the connection broke while reading");
    raw.append(buf, static_cast<size_t>(n));
    // A peer that keeps the connection despite "Connection: close" is not
    // waited for once the framing says the answer is whole.
    auto answer = ReadHttpAnswer(raw, n == 0);
    if (!answer) return std::unexpected(answer.error());
    if (*answer) return std::move(**answer);
    if (raw.size() > kMaxChallengeAnswer) return Malformed("is too large");
  }
}

// One GET of the target, connecting where the test settings say.
Answer<HttpAnswer> Fetch(const HttpTarget& target, Clock::time_point deadline) {
  const config::Config& settings = config::Current();
  const std::string& port =
      target.port == 443 ? settings.acmeTlsAlpn01Port : settings.acmeHttp01Port;
  const std::string& connectTo =
      settings.acmeValidationHost.empty() ? target.host : settings.acmeValidationHost;
  auto fd = ConnectWithin(connectTo, port, deadline);
  if (!fd) return std::unexpected(fd.error());
  Fd owner{*fd};
  std::optional<TlsSession> tls;
  const bool isV6 = target.host.find(':') != std::string::npos;
  if (target.https) {
    // SNI carries names only (RFC 6066, section 3).
    const bool isIp = isV6 || CanonicalIp(target.host).has_value();
    auto session = TlsConnect(*fd, isIp ? "" : target.host, {}, deadline);
    if (!session) return std::unexpected(session.error());
    tls = std::move(*session);
  }
  const std::string host = isV6 ? "[" + target.host + "]" : target.host;
  const bool defaultPort = port == (target.https ? "443" : "80");
  const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + host +
                              (defaultPort ? "" : ":" + port) +
                              "\r\nUser-Agent: vantro-acme\r\nAccept: */*\r\n"
                              "Connection: close\r\n\r\n";
  Connection c(*fd, tls ? tls->ssl.get() : nullptr, deadline);
  return Exchange(c, request);
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Answer<void> CheckHttp01(const Identifier& id, const std::string& token,
                         const std::string& keyAuthorization) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kValidationTimeoutMs);
  HttpTarget target{false, id.value, 80, "/.well-known/acme-challenge/" + token};
  for (int redirects = 0;; ++redirects) {
    auto answer = Fetch(target, deadline);
    if (!answer) return std::unexpected(answer.error());
    if (IsRedirect(answer->status)) {
      if (redirects == kMaxRedirects) {
        return Refuse(
            403, "unauthorized",
            "the challenge answer redirects more than " + std::to_string(kMaxRedirects) + " times");
      }
      auto next = RedirectTarget(target, answer->location);
      if (!next) return std::unexpected(next.error());
      target = std::move(*next);
      continue;
    }
    if (answer->status != 200) {
      return Refuse(403, "unauthorized",
                    "the challenge answer has status " + std::to_string(answer->status));
    }
    if (TrimWhite(answer->body) != keyAuthorization) {
      return Refuse(403, "unauthorized",
                    "the challenge answer does not hold the key authorization");
    }
    return {};
  }
}

}  // namespace

Answer<void> ValidateHttp01(const Identifier& id, const std::string& token,
                            const std::string& keyAuthorization) {
  return RunValidation("http-01", id, [&] { return CheckHttp01(id, token, keyAuthorization); });
}

}  // namespace vantro::acme::internal

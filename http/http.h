#pragma once
// The HTTP engine's surface for handlers: one Request and one ResponseWriter
// shape for HTTP/1.x and HTTP/2 alike, so handlers never know the protocol.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro::http {

// ASCII case-insensitive comparison, as header names and tokens compare.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);

// Without the optional white space (spaces and tabs) around a field value or
// list element.
[[nodiscard]] std::string_view TrimOws(std::string_view s);

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // First value of the field, if present.
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& All() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Streaming access to a request body. Bodies have no size limit unless the
// handler sets one, so handlers read them piecewise.
class Body {
 public:
  virtual ~Body() = default;
  // Fills up to out.size() bytes; 0 at the end of the body; nullopt when the
  // connection broke, the body stalled, or it is longer than its limit.
  virtual std::optional<size_t> Read(std::span<char> out) = 0;
  // Caps the body at max bytes: a longer one (by its declared length, or as
  // it streams in) fails to read, and TooLarge() then tells why. The engine's
  // bodies enforce it; set it before the first Read.
  void SetLimit(uint64_t max) { limit_ = max; }
  [[nodiscard]] bool TooLarge() const { return tooLarge_; }

 protected:
  // For implementations: false (and TooLarge) when the declared length is
  // over the limit.
  bool CheckDeclared(std::optional<uint64_t> length) {
    if (limit_ && length && *length > *limit_) tooLarge_ = true;
    return !tooLarge_;
  }
  // For implementations: counts n more bytes read; false (and TooLarge) when
  // they pass the limit.
  bool Count(size_t n) {
    taken_ += n;
    if (limit_ && taken_ > *limit_) tooLarge_ = true;
    return !tooLarge_;
  }

 private:
  std::optional<uint64_t> limit_;
  uint64_t taken_ = 0;
  bool tooLarge_ = false;
};

struct Request {
  std::string method;      // exactly as sent ("GET", "get" is another method)
  std::string target;      // the raw request target
  std::string path;        // the target's path, still percent-encoded
  std::string rawQuery;    // the text after "?", without it; empty when none
  bool hasQuery = false;   // a "?" was present (even with nothing after it)
  int protoMajor = 1;      // 1 or 2
  int protoMinor = 1;
  std::string remoteAddr;  // "host:port"
  bool tls = false;        // arrived over TLS (the scheme is https)
  // The certificate the TLS client presented (DER), empty when none. The
  // handshake did not judge it: a handler that relies on it checks it.
  std::string peerCertificate;
  Headers headers;
  Body* body = nullptr;    // never null while a handler runs
  // Who the guard admitted the request as and that one's role name (server's
  // guard sets them; empty on public routes and with the open API).
  std::string user, role;

  // The path with percent-escapes decoded (invalid escapes kept as they are).
  [[nodiscard]] std::string DecodedPath() const;
  // First value of a query parameter, percent-decoded ("+" as space).
  [[nodiscard]] std::optional<std::string> QueryValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status was sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; sends status 200 first if no status was sent.
  virtual void Write(std::string_view data) = 0;
};

// Passes everything on to another writer and remembers the status that went
// out (200 when the body started without one), for those who observe answers
// without producing them: request counting, the audit log.
class RecordingWriter : public ResponseWriter {
 public:
  explicit RecordingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // 0 while nothing was sent.
  [[nodiscard]] int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error answer of every handler: drops Content-Length, sets
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff", sends the
// status and writes message + "\n".
void Error(ResponseWriter& w, std::string_view message, int status);

// The headers every answer carries, a handler's and the engine's own:
// "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer", a
// Content-Security-Policy of the page's own origin that forbids framing, and
// "X-Frame-Options: DENY".
void SetSafetyHeaders(Headers& h);
// "Cache-Control: no-store", for answers no cache may keep (the API's, which
// carry keys and listings, and the engine's own refusals).
void SetNoStore(Headers& h);

// Reads the whole body (for handlers that need all of it).
[[nodiscard]] std::optional<std::string> ReadAll(Body& body);

}  // namespace vantro::http

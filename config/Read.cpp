// Reading and checking every setting at start.
#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/config.h"

namespace vantro::config {
namespace {

// Reads settings in order and keeps the first refusal; later reads of a failed
// reader do nothing, so Read() stays a flat list of one line per setting.
class Reader {
 public:
  // The reader holds a reference to the lookup, not a copy, so the callable must outlive it.
  // Read() meets this by keeping the reader local to the call that received the lookup.
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  // An unset setting leaves the target untouched, so whatever default the Config field was built
  // with stays in force. The other readers keep to this as well.
  void Text(const char* name, std::string& out) {
    if (auto v = Value(name)) out = std::move(*v);
  }

  // Exactly "true" or "false": anything else was a typo whose silent reading
  // (HTTPS off, login on or off) the operator would not have meant.
  void Bool(const char* name, bool& out) {
    auto v = Value(name);
    if (!v) return;
    if (*v == "true" || *v == "false") {
      out = *v == "true";
      return;
    }
    Refuse(name, *v, "is neither true nor false");
  }

  // Both bounds are inclusive, and the target is written only after the value has passed: with 1
  // to 825, "825" is stored while "826" and "90d" are refused.
  void Whole(const char* name, int64_t& out, int64_t min, int64_t max) {
    auto v = Value(name);
    if (!v) return;
    int64_t n = 0;
    if (!ParseWhole(*v, n) || n < min || n > max) {
      return Refuse(
          name, *v,
          "is not a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    out = n;
  }

  void Positive(const char* name, std::optional<int64_t>& out) {
    int64_t n = 0;
    // Whole() returns quietly on an unset setting and would leave n at 0, which would then be
    // stored as if it had been given. Asking first keeps the optional empty.
    if (!Has(name)) return;
    Whole(name, n, 1, std::numeric_limits<int64_t>::max());
    if (failed()) return;
    out = n;
  }

  void Count(const char* name, std::optional<size_t>& out) {
    std::optional<int64_t> n;
    Positive(name, n);
    // An oversized count is capped rather than refused: 3000000000 becomes 2147483647. The cap
    // also keeps the cast lossless where size_t has 32 bits.
    if (n) out = static_cast<size_t>(std::min<int64_t>(*n, std::numeric_limits<int32_t>::max()));
  }

  void WholeSeconds(const char* name, std::optional<std::chrono::seconds>& out) {
    std::optional<int64_t> n;
    Positive(name, n);
    if (n) out = std::chrono::seconds(*n);
  }

  // A TCP port, kept as its digits (the listeners and dialers take text).
  void Port(const char* name, std::string& out, int64_t min) {
    if (!Has(name)) return;
    int64_t n = 0;
    Whole(name, n, min, 65535);
    if (failed()) return;
    // Writing the parsed number back drops leading zeros, so "0080" is stored as "80".
    out = std::to_string(n);
  }

  // A positive number of seconds up to a year, fraction allowed ("0.5").
  void Seconds(const char* name, std::optional<std::chrono::milliseconds>& out) {
    auto v = Value(name);
    if (!v) return;
    double seconds = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
    // from_chars also reads "inf" and "nan". A NaN compares false against both limits, so only the
    // isfinite test stops it. The end check refuses trailing text such as "5s".
    if (ec != std::errc() || end != v->data() + v->size() || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 86400.0 * 365) {
      return Refuse(name, *v, "is not a positive number of seconds (at most a year)");
    }
    // Rounds to the nearest millisecond but never down to zero: "0.5" gives 500, while "0.0004"
    // rounds to 0 and is raised to 1.
    out = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  }

  // Text that must pass a check of its own.
  void Checked(const char* name, std::string& out, bool (*ok)(std::string_view), const char* why) {
    auto v = Value(name);
    if (!v) return;
    if (!ok(*v)) return Refuse(name, *v, why);
    out = std::move(*v);
  }

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  // Dereferences the optional, so call it only once failed() is true.
  [[nodiscard]] const std::string& error() const { return *error_; }

 private:
  bool Has(const char* name) { return !failed() && Value(name).has_value(); }

  // The reads all pass through here, so this one check of failed() is what silences them after a
  // refusal. Since an empty value counts as unset, it cannot clear a default: an empty
  // ACME_HTTP01_PORT still leaves "80".
  std::optional<std::string> Value(const char* name) {
    if (failed()) return std::nullopt;
    auto v = lookup_(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

  // Succeeds only when the digits run to the end of the text. A number too large for int64_t is
  // reported through ec, and then n must not be used.
  static bool ParseWhole(std::string_view s, int64_t& n) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && end == s.data() + s.size();
  }

  // Overwrites error_ without looking at it. The first refusal survives because callers get here
  // only after Value() returned something, which it does not do once a read has failed.
  void Refuse(const char* name, std::string_view value, const std::string& why) {
    error_ = std::string(name) + ": \"" + std::string(value) + "\" " + why;
  }

  const Lookup& lookup_;
  std::optional<std::string> error_;
};

// "a.b.c.d" or "a.b.c.d:port".
bool IsIpv4Resolver(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string host(text);
  // Splitting at the last colon still refuses IPv6 text: "::1" yields port 1 and host ":", which
  // inet_pton rejects. A trailing colon leaves an empty port, which fails to parse.
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    const std::string_view port = text.substr(colon + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) return false;
  }
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

}  // namespace

// The order of the reads decides which setting is named when several are bad.
std::expected<Config, std::string> Read(const Lookup& lookup) {
  Config c;
  Reader r(lookup);
  r.Text("CERTS_PATH", c.certsPath);

  r.Text("SERVER_ADDRESS", c.serverAddress);
  // Left to the listener, whose refusals of a bad port are the documented
  // start-up failures ("... invalid port", "... unknown port").
  r.Text("SERVER_PORT", c.serverPort);
  r.Bool("ENABLE_TLS", c.enableTls);
  r.Text("CERT_FILE", c.certFile);
  r.Text("KEY_FILE", c.keyFile);
  r.Port("PLAIN_HTTP_PORT", c.plainHttpPort, 1);
  r.Text("ALLOWED_HOSTS", c.allowedHosts);
  r.Text("PUBLIC_URL", c.publicUrl);

  r.Seconds("HEAD_TIMEOUT", c.headTimeout);
  r.Seconds("IDLE_TIMEOUT", c.idleTimeout);
  r.Seconds("TLS_HANDSHAKE_TIMEOUT", c.handshakeTimeout);
  r.Seconds("PROGRESS_TIMEOUT", c.progressTimeout);
  r.Count("MAX_CONNECTIONS", c.maxConnections);

  r.Bool("REQUIRE_LOGIN", c.requireLogin);
  r.Bool("SETUP_FROM_LOOPBACK", c.setupFromLoopback);
  r.Text("METRICS_TOKEN", c.metricsToken);

  r.Text("ACME_KEY_PASSWORD_FILE", c.acmeKeyPasswordFile);
  r.Whole("ACME_CERT_DAYS", c.acmeCertDays, 1, 825);
  r.Port("ACME_HTTP01_PORT", c.acmeHttp01Port, 1);
  r.Port("ACME_TLSALPN01_PORT", c.acmeTlsAlpn01Port, 1);
  r.Bool("ACME_EAB_REQUIRED", c.acmeEabRequired);
  r.Checked("ACME_DNS_RESOLVER", c.acmeDnsResolver, IsIpv4Resolver,
            "is not an IPv4 address with an optional :port");
  r.Text("ACME_VALIDATION_HOST", c.acmeValidationHost);

  r.Text("SSH_KEY_PASSWORD_FILE", c.sshKeyPasswordFile);

  r.Text("ISSUING_KEY_PASSWORD_FILE", c.issuingKeyPasswordFile);
  r.Text("CREDENTIALS_DIRECTORY", c.credentialsDirectory);

  r.Text("PKCS11_MODULE", c.pkcs11Module);
  r.Text("PKCS11_PIN_FILE", c.pkcs11PinFile);
  r.Text("ROOT_KEY_URI", c.rootKeyUri);
  r.Text("ISSUING_KEY_URI", c.issuingKeyUri);

  Config::Notify& n = c.notify;
  r.Text("NOTIFY_CHECK_INTERVAL", n.checkInterval);
  r.Text("NOTIFY_DAYS", n.days);
  r.Text("NOTIFY_WEBHOOK_URL", n.webhookUrl);
  r.Text("NOTIFY_WEBHOOK_FORMAT", n.webhookFormat);
  r.Text("NOTIFY_SMTP_URL", n.smtpUrl);
  r.Text("NOTIFY_SMTP_INSECURE", n.smtpInsecure);
  r.Text("NOTIFY_SMTP_USER", n.smtpUser);
  r.Text("NOTIFY_SMTP_PASSWORD_FILE", n.smtpPasswordFile);
  r.Text("NOTIFY_EMAIL_FROM", n.emailFrom);
  r.Text("NOTIFY_EMAIL_TO", n.emailTo);

  TestSwitches& t = c.test;
  r.WholeSeconds("VANTRO_TEST_SESSION_IDLE_SECONDS", t.sessionIdle);
  r.WholeSeconds("VANTRO_TEST_SESSION_MAX_SECONDS", t.sessionMax);
  r.Bool("VANTRO_TEST_REMOTE_CLIENTS", t.remoteClients);
  r.Positive("VANTRO_TEST_AUDIT_SUMMARY_SECONDS", t.auditSummarySeconds);
  r.Positive("VANTRO_TEST_AUDIT_MAX_BYTES", t.auditMaxBytes);
  r.Count("VANTRO_TEST_POOL_WORKERS", t.poolWorkers);
  r.Count("VANTRO_TEST_POOL_QUEUE", t.poolQueue);
  // Whole() writes an int64_t while the field is an int, hence the local. The 0 to 100 range makes
  // the cast lossless, and an unset switch stays 0.
  int64_t killAt = 0;
  r.Whole("VANTRO_TEST_HOOK_KILL_AT_REPLACE_STEP", killAt, 0, 100);
  t.killAtReplaceStep = static_cast<int>(killAt);
  r.Text("VANTRO_TEST_HOOK_NOTIFY_CLOCK_FILE", t.notifyClockFile);

  // One check after the last read is enough, and the partly filled record is dropped on failure.
  if (r.failed()) return std::unexpected(r.error());
  return c;
}

std::expected<Config, std::string> ReadEnvironment() {
  return Read([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name, hence the temporary string. The null test must come before
    // the value is copied, since a std::string cannot be built from a null pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace vantro::config

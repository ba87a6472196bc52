#pragma once
// notify: expiry notices that reach someone. A check inside the server, at
// start and then every NOTIFY_CHECK_INTERVAL, looks at everything whose end
// would break clients (server certificates, the root, the ACME intermediate,
// the CRLs, and an issuing key left locked) and tells the configured channels
// (a webhook in one of three forms, and e-mail) once per object and
// threshold. What was sent is kept in the store, so a restart does not
// repeat it; a renewed certificate is a new object (its serial), so the old
// one's notices stop.
//
//   api/  ->  notify  ->  acme (its intermediate's state), ca, crt, utils
//
// The check runs on a thread of its own and retries a failed channel with
// backoff there: a request thread never waits on a mail relay, except the
// administrator's explicit test, which makes one bounded attempt per channel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca/ca.h"
#include "utils/result.h"

namespace vantro::notify {

// ---- Settings ------------------------------------------------------------------

enum class WebhookFormat { kJson, kNtfy, kGotify };

struct Settings {
  std::chrono::seconds interval{3600};                 // NOTIFY_CHECK_INTERVAL
  std::vector<int> days{30, 14, 7, 1};                 // NOTIFY_DAYS, descending, distinct, >= 1
  std::string webhookUrl;                              // NOTIFY_WEBHOOK_URL ("" : no webhook)
  WebhookFormat webhookFormat = WebhookFormat::kJson;  // NOTIFY_WEBHOOK_FORMAT
  std::string smtpUrl;                                 // NOTIFY_SMTP_URL ("" : no e-mail)
  bool smtpInsecure = false;                           // NOTIFY_SMTP_INSECURE
  std::string smtpUser;                                // NOTIFY_SMTP_USER
  std::string smtpPasswordFile;                        // NOTIFY_SMTP_PASSWORD_FILE
  // The password read from that file at start (wiped when the last copy goes).
  std::shared_ptr<const std::string> smtpPassword;
  std::string emailFrom;             // NOTIFY_EMAIL_FROM
  std::vector<std::string> emailTo;  // NOTIFY_EMAIL_TO, comma-separated
  std::string link;                  // PUBLIC_URL: the page, named in every notice

  [[nodiscard]] bool Webhook() const { return !webhookUrl.empty(); }
  [[nodiscard]] bool Email() const { return !smtpUrl.empty(); }
};

// Reads and checks every NOTIFY_* setting from the environment, once, at
// start. A bad value fails with a text naming the setting; nothing falls back
// silently.
[[nodiscard]] Result<Settings> ReadSettings();
// "90s", "30m", "1h", "2d" (and combinations such as "1h30m"); at least 1 s.
[[nodiscard]] Result<std::chrono::seconds> ParseDuration(std::string_view text);
// "30,14,7,1": whole days, each 1 to 3650, distinct; returned descending.
[[nodiscard]] Result<std::vector<int>> ParseDays(std::string_view text);
// The URL as it may be shown: scheme, host, port and path, without user,
// password, query or fragment (a Gotify token travels in the query).
[[nodiscard]] std::string RedactedUrl(std::string_view url);
[[nodiscard]] std::string_view FormatName(WebhookFormat format);

// ---- What is watched -------------------------------------------------------------

// One object whose end matters. key identifies this very object (a renewed
// certificate, a re-signed CRL has another), without white space.
struct Watched {
  std::string key;
  std::string kind;  // "certificate", "root", "intermediate", "crl"
  std::string subject;
  std::vector<std::string> names;
  int64_t end = 0;     // notAfter or nextUpdate, Unix seconds
  std::string serial;  // decimal; a CRL's number
  std::string issuer;
  bool locked = false;  // an issuing key that is locked (end is not used)
};

// Adds objects to every check (the issuing intermediates of other modules):
// called with the check's time, it returns what to watch besides the store's
// own objects. Register before Start.
using Source = std::function<std::vector<Watched>(int64_t now)>;
void AddSource(Source source);

// Everything to check, in one list: the server certificates, the root, the
// ACME intermediate (and, while it is locked, its key), the root's and the
// ACME CRLs, then what the sources add. Records that cannot be read are
// logged and left out.
[[nodiscard]] std::vector<Watched> WatchedObjects(ca::Store& store, int64_t now);

// ---- Which notices are due --------------------------------------------------------

struct Notice {
  Watched object;
  int thresholdDays = 0;  // 0 for a locked key
  int64_t daysLeft = 0;   // whole days left, rounded up; <= 0 once ended
  std::string event;      // "expiring", "expired", "locked", "test"
};

// The notices channel has yet to receive: for each object within a
// threshold, one for the nearest threshold it is within, unless that one or a
// nearer one was sent already. A locked key gets one notice (threshold 0).
[[nodiscard]] std::vector<Notice> DueNotices(const std::vector<Watched>& objects, int64_t now,
                                             const std::vector<int>& days,
                                             const std::vector<ca::NoticeSent>& sent,
                                             std::string_view channel);

// ---- Messages ---------------------------------------------------------------------

struct HttpMessage {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};
// The webhook request for one notice in the chosen form.
[[nodiscard]] HttpMessage WebhookMessage(const Settings& s, const Notice& n);
// The e-mail (RFC 5322 message, CRLF lines) listing notices; now for Date.
[[nodiscard]] std::string EmailMessage(const Settings& s, const std::vector<Notice>& notices,
                                       int64_t now);
// One line of text for a notice ("certificate a.example (serial 12) expires
// 2026-01-02 03:04:05 UTC, in 5 days").
[[nodiscard]] std::string Describe(const Notice& n);

// ---- Channels -----------------------------------------------------------------------

// The channel names of the metrics and the state.
inline constexpr std::string_view kWebhook = "webhook";
inline constexpr std::string_view kEmail = "email";

// One attempt (libcurl, bounded in time), trusting the system's roots and
// this CA's root. Failures carry libcurl's text or the HTTP status.
[[nodiscard]] Result<void> PostWebhook(const HttpMessage& m, ca::Store& store);
[[nodiscard]] Result<void> SendEmail(const Settings& s, std::string_view message, ca::Store& store);

// ---- The check --------------------------------------------------------------------

struct Outcome {
  std::string channel;
  bool ok = false;
  std::string error;  // libcurl's or the server's words
  std::string what;   // "test", or what the notice was about
  int64_t at = 0;
};

// Reads the settings (a bad one ends the start: log::Fatal naming it), and,
// when a channel is configured, starts the check's thread.
void Start();
// The settings read at start (default ones before Start).
[[nodiscard]] const Settings& Current();
// A test notice to every configured channel, one attempt each; kUnavailable
// while another test is running.
[[nodiscard]] Result<std::vector<Outcome>> SendTest();

struct Status {
  uint64_t checks = 0;          // checks completed since start
  int64_t lastCheck = 0;        // when the last one ended (0: none yet)
  std::vector<Outcome> recent;  // the last outcomes, oldest first
};
[[nodiscard]] Status CurrentStatus();

// vantro_notifications_total: attempts by channel and outcome ("sent",
// "failed"); a fixed set of series.
struct Count {
  std::string_view channel, outcome;
  uint64_t value = 0;
};
[[nodiscard]] std::vector<Count> Counts();

}  // namespace vantro::notify

// The NOTIFY_* settings, read and checked once at start. A value the server
// cannot use refuses the start naming the setting: a notice channel that is
// silently off is exactly the failure this module exists to prevent.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "config/config.h"
#include "crt/crt.h"
#include "notify/notify.h"
#include "utils/utils.h"

namespace vantro::notify {
namespace {

// The settings as the configuration read them at start; parsed and checked
// here, where their meaning lives.
std::string Env(std::string_view name) {
  // Values come from the loaded configuration, so the name is just a lookup key here. The table
  // holds pointers, and a string is copied only for the entry that matches.
  const config::Config::Notify& n = config::Current().notify;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"NOTIFY_CHECK_INTERVAL", &n.checkInterval},
      {"NOTIFY_DAYS", &n.days},
      {"NOTIFY_WEBHOOK_URL", &n.webhookUrl},
      {"NOTIFY_WEBHOOK_FORMAT", &n.webhookFormat},
      {"NOTIFY_SMTP_URL", &n.smtpUrl},
      {"NOTIFY_SMTP_INSECURE", &n.smtpInsecure},
      {"NOTIFY_SMTP_USER", &n.smtpUser},
      {"NOTIFY_SMTP_PASSWORD_FILE", &n.smtpPasswordFile},
      {"NOTIFY_EMAIL_FROM", &n.emailFrom},
      {"NOTIFY_EMAIL_TO", &n.emailTo},
  };
  for (const auto& [setting, value] : fields) {
    if (setting == name) return *value;
  }
  // A name missing from the table reads the same as a setting left blank, so a new setting needs
  // its row above before a reader can see it.
  return "";
}

// Returns a view into the caller's characters. Trim(Env(...)) therefore has to be copied into a
// string within the same statement, as the callers do, or the view outlives its temporary.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns the bare unexpected, so one helper serves functions with different Result types. A
// lower-level error passed as why keeps its text, but its kind becomes kInvalidInput.
std::unexpected<Error> Bad(std::string_view name, std::string_view why) {
  return Fail(std::string(name) + ": " + std::string(why), ErrorKind::kInvalidInput);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values and addresses end up in mail headers and the SMTP envelope:
// a line break or a control character would let a value write its own.
bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes of UTF-8 text could be negative where char is signed and would fail
    // the 0x20 test. Space passes, which is why the URL checks look for it separately.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f;
  });
}

// A mail address as the envelope takes it: local@domain, no spaces, angle
// brackets or commas (the list separator).
bool MailAddress(std::string_view s) {
  const size_t at = s.rfind('@');
  // Both sides of the @ must be non-empty: "@example.org" has at == 0, and "name@" has at + 1 ==
  // size.
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  return Printable(s) && s.find_first_of(" <>,;\"()") == std::string_view::npos;
}

// Blank counts as false and case is ignored, but "1" or "yes" is an error, so a mistyped value
// stops the start instead of quietly meaning false.
Result<bool> Bool(const char* name) {
  const std::string v = Lower(Trim(Env(name)));
  if (v.empty() || v == "false") return false;
  if (v == "true") return true;
  return Bad(name, "must be true or false");
}

// The scheme of an absolute URL, lower case; "" when it has none.
std::string SchemeOf(std::string_view url) {
  const size_t colon = url.find("://");
  return colon == std::string_view::npos ? "" : Lower(url.substr(0, colon));
}

Result<void> ReadWebhook(Settings& s) {
  s.webhookUrl = Trim(Env("NOTIFY_WEBHOOK_URL"));
  const std::string format = Lower(Trim(Env("NOTIFY_WEBHOOK_FORMAT")));
  // The format is checked before the URL is known to be set, so a wrong one is refused even with
  // no webhook configured.
  if (format.empty() || format == "json") {
    s.webhookFormat = WebhookFormat::kJson;
  } else if (format == "ntfy") {
    s.webhookFormat = WebhookFormat::kNtfy;
  } else if (format == "gotify") {
    s.webhookFormat = WebhookFormat::kGotify;
  } else {
    return Bad("NOTIFY_WEBHOOK_FORMAT", "must be json, ntfy or gotify");
  }
  if (s.webhookUrl.empty()) return {};
  const std::string scheme = SchemeOf(s.webhookUrl);
  if ((scheme != "http" && scheme != "https") || !Printable(s.webhookUrl) ||
      s.webhookUrl.find(' ') != std::string::npos || s.webhookUrl.size() <= scheme.size() + 3) {
    return Bad("NOTIFY_WEBHOOK_URL", "must be an http:// or https:// URL");
  }
  return {};
}

Result<void> ReadPassword(Settings& s) {
  s.smtpPasswordFile = Trim(Env("NOTIFY_SMTP_PASSWORD_FILE"));
  if (s.smtpPasswordFile.empty()) return {};
  auto text = utils::ReadWholeFile(s.smtpPasswordFile);
  // A file that is named but unreadable refuses the start, even when no SMTP URL is set.
  if (!text) return Bad("NOTIFY_SMTP_PASSWORD_FILE", text.error());
  // One trailing line break is the editor's, not the password's.
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // Copies of Settings share this one string, and the deleter clears its characters before freeing
  // them. OPENSSL_cleanse is used because a plain memset just before delete may be optimized away.
  // A file holding nothing but line breaks still gives a non-null pointer to an empty password.
  s.smtpPassword = std::shared_ptr<const std::string>(
      new std::string(std::move(*text)), [](const std::string* p) {
        OPENSSL_cleanse(const_cast<char*>(p->data()), p->size());
        delete p;
      });
  utils::Wipe(*text);
  return {};
}

Result<void> ReadEmail(Settings& s) {
  s.smtpUrl = Trim(Env("NOTIFY_SMTP_URL"));
  auto insecure = Bool("NOTIFY_SMTP_INSECURE");
  if (!insecure) return Fail(insecure.error());
  s.smtpInsecure = *insecure;
  s.smtpUser = Trim(Env("NOTIFY_SMTP_USER"));
  s.emailFrom = Trim(Env("NOTIFY_EMAIL_FROM"));
  const std::string to = Env("NOTIFY_EMAIL_TO");
  for (size_t pos = 0; pos <= to.size();) {
    size_t comma = to.find(',', pos);
    if (comma == std::string::npos) comma = to.size();
    const std::string_view one = Trim(std::string_view(to).substr(pos, comma - pos));
    if (!one.empty()) s.emailTo.emplace_back(one);
    pos = comma + 1;
  }
  // Without an SMTP URL there is no e-mail, so the addresses and the user stay unchecked;
  // NOTIFY_SMTP_INSECURE has been validated by now regardless.
  if (s.smtpUrl.empty()) return {};
  const std::string scheme = SchemeOf(s.smtpUrl);
  if ((scheme != "smtp" && scheme != "smtps") || !Printable(s.smtpUrl) ||
      s.smtpUrl.find(' ') != std::string::npos || s.smtpUrl.size() <= scheme.size() + 3) {
    return Bad("NOTIFY_SMTP_URL", "must be an smtp:// or smtps:// URL");
  }
  if (s.emailFrom.empty() || !MailAddress(s.emailFrom)) {
    return Bad("NOTIFY_EMAIL_FROM", "must be one mail address (name@example.org)");
  }
  if (s.emailTo.empty()) return Bad("NOTIFY_EMAIL_TO", "must name at least one mail address");
  for (const std::string& a : s.emailTo) {
    if (!MailAddress(a)) return Bad("NOTIFY_EMAIL_TO", "\"" + a + "\" is not a mail address");
  }
  if (!Printable(s.smtpUser)) return Bad("NOTIFY_SMTP_USER", "holds a control character");
  // Relies on ReadPassword having run before, as it is what fills smtpPassword.
  if (s.smtpPassword && s.smtpUser.empty()) {
    return Bad("NOTIFY_SMTP_USER", "must be set with NOTIFY_SMTP_PASSWORD_FILE");
  }
  return {};
}

}  // namespace

// Adds up number-and-unit pairs from left to right: "1h30m" is 3600 + 30 * 60 = 5400 seconds.
// Outer white space is trimmed, but a space between pairs fails, since from_chars does not skip
// it.
Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return Fail("empty duration", ErrorKind::kInvalidInput);
  int64_t total = 0;
  while (!text.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The last test catches a number without a unit, such as "90", and keeps the switch from
    // reading *end past the text. A number too large for int64_t fails here too, through ec.
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size()) {
      return Fail("a duration is a number and a unit (s, m, h, d), e.g. 1h or 90s",
                  ErrorKind::kInvalidInput);
    }
    int64_t unit = 0;
    switch (*end) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return Fail("a duration is a number and a unit (s, m, h, d), e.g. 1h or 90s",
                    ErrorKind::kInvalidInput);
    }
    // A year is more than any check interval needs, and keeps the sum far
    // from overflowing.
    constexpr int64_t kMax = 366 * 86400;
    // Order matters: n is compared with kMax / unit first, so n * unit cannot overflow when it is
    // computed. For days the quotient is 366, so "366d" passes and "367d" fails. from_chars
    // accepts a minus sign, hence the test for n < 0.
    if (n < 0 || n > kMax / unit || total + n * unit > kMax) {
      return Fail("a duration may not exceed 366d", ErrorKind::kInvalidInput);
    }
    total += n * unit;
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  }
  // Catches "0s" and the like, which parse but add up to nothing.
  if (total < 1) return Fail("a duration must be at least 1s", ErrorKind::kInvalidInput);
  return std::chrono::seconds(total);
}

Result<std::vector<int>> ParseDays(std::string_view text) {
  std::vector<int> days;
  // With <= an empty text or a trailing comma still gives one last, empty item, which is refused
  // below; the address list in ReadEmail skips such items instead.
  for (size_t pos = 0; pos <= text.size();) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view one = Trim(text.substr(pos, comma - pos));
    int n = 0;
    auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), n);
    // Comparing end with the item's end rejects trailing characters, so "7d" or "1.5" is not read
    // as 7 or 1.
    if (one.empty() || ec != std::errc() || end != one.data() + one.size() || n < 1 || n > 3650) {
      return Fail("thresholds are whole days from 1 to 3650, comma-separated, e.g. 30,14,7,1",
                  ErrorKind::kInvalidInput);
    }
    if (std::find(days.begin(), days.end(), n) != days.end()) {
      return Fail("threshold " + std::to_string(n) + " is given twice", ErrorKind::kInvalidInput);
    }
    days.push_back(n);
    pos = comma + 1;
  }
  // Sorting through reverse iterators leaves the vector descending: "1,30,7" becomes 30, 7, 1.
  std::sort(days.rbegin(), days.rend());
  return days;
}

Result<Settings> ReadSettings() {
  Settings s;
  // A blank value skips the parser, which would refuse it, and keeps the default from Settings.
  // NOTIFY_DAYS works the same way.
  if (const std::string v = Env("NOTIFY_CHECK_INTERVAL"); !Trim(v).empty()) {
    auto interval = ParseDuration(v);
    // The parsers do not know which setting they read, so Bad adds the name; the Read functions
    // below name it themselves and their errors pass on unchanged.
    if (!interval) return Bad("NOTIFY_CHECK_INTERVAL", interval.error());
    s.interval = *interval;
  }
  if (const std::string v = Env("NOTIFY_DAYS"); !Trim(v).empty()) {
    auto days = ParseDays(v);
    if (!days) return Bad("NOTIFY_DAYS", days.error());
    s.days = std::move(*days);
  }
  if (auto w = ReadWebhook(s); !w) return Fail(w.error());
  // Must come before ReadEmail, which checks the password against the user name.
  if (auto p = ReadPassword(s); !p) return Fail(p.error());
  if (auto e = ReadEmail(s); !e) return Fail(e.error());
  s.link = crt::PublicSettings::FromEnvironment().publicUrl;
  return s;
}

std::string RedactedUrl(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return "";
  std::string_view rest = url.substr(schemeEnd + 3);
  // Cut first, so that a slash or @ inside the query or fragment is not taken for part of the path
  // or the user info.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // The last @ ends the user info, so a password that itself contains an @ is removed whole.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return std::string(url.substr(0, schemeEnd + 3)) + std::string(authority) + std::string(path);
}

std::string_view FormatName(WebhookFormat format) {
  switch (format) {
    case WebhookFormat::kNtfy:
      return "ntfy";
    case WebhookFormat::kGotify:
      return "gotify";
    // Leaves the switch for the final return, which also gives a value outside the enum a name.
    case WebhookFormat::kJson:
      break;
  }
  return "json";
}

}  // namespace vantro::notify

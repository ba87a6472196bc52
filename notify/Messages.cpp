// What a notice says, in each channel's form: the documented JSON object,
// ntfy's publish request (message body, Title/Priority/Tags headers), Gotify's
// message API (POST /message with title, message, priority), and a plain-text
// mail.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <ctime>
#include <string>

#include "notify/internal.h"
#include "notify/notify.h"
#include "utils/utils.h"

namespace vantro::notify {
namespace {

// The "Z" is literal text and holds only because gmtime_r yields UTC.
std::string Rfc3339(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::array<char, 32> buf{};
  return std::string(buf.data(), std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm));
}

std::string Days(int64_t n) { return std::to_string(n) + (n == 1 || n == -1 ? " day" : " days"); }

// A CRL's subject is used alone as its name; other kinds are put in front of the subject, as in
// "root Example".
std::string What(const Watched& w) {
  if (w.kind == "crl") return w.subject;
  std::string out = w.kind == "intermediate" ? "ACME intermediate" : w.kind;
  out += " " + w.subject;
  return out;
}

// The text states the days really left, not the threshold: an object 5 days from its end under the
// 7-day threshold "expires in 5 days". Past the "locked" test, an event other than "expired" is
// worded as still to come.
std::string Title(const Notice& n) {
  const std::string what = internal::OneLine(What(n.object));
  if (n.event == "test") return "Vantro test notice";
  if (n.event == "locked") return "The key of " + what + " is locked";
  if (n.object.kind == "crl") {
    return n.event == "expired" ? what + " is out of date"
                                : what + " must be re-signed within " + Days(n.daysLeft);
  }
  return n.event == "expired" ? what + " has expired" : what + " expires in " + Days(n.daysLeft);
}

// How urgent: the last threshold, an ended object and a locked key are the
// top of each service's scale below its maximum, the rest its default.
int NtfyPriority(const Notice& n) {
  // The test event goes first because its threshold is 0, which the next line would rank 5. An
  // expired notice needs the event check, since it keeps the nearest configured threshold: with 7
  // as the lowest setting it would otherwise rank 4. Expiring notices at 30, 7 and 1 days give 3,
  // 4 and 5.
  if (n.event == "test") return 3;
  if (n.event != "expiring" || n.thresholdDays <= 1) return 5;
  return n.thresholdDays <= 7 ? 4 : 3;
}
int GotifyPriority(const Notice& n) {
  // Same order of checks as in NtfyPriority, for the same reason; thresholds of 30, 7 and 1 days
  // give 4, 6 and 8.
  if (n.event == "test") return 2;
  if (n.event != "expiring" || n.thresholdDays <= 1) return 8;
  return n.thresholdDays <= 7 ? 6 : 4;
}
std::string_view NtfyTags(const Notice& n) {
  if (n.event == "test") return "white_check_mark";
  if (n.event == "locked") return "lock";
  return n.event == "expired" ? "rotating_light" : "warning";
}

// A header value as ntfy reads it: printable ASCII as is, anything else as
// an RFC 2047 encoded word (UTF-8, base64), which ntfy decodes.
std::string HeaderValue(std::string_view text) {
  // Control characters count as not plain too, so a CR or LF ends up inside the base64 and cannot
  // end the header.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (ascii) return std::string(text);
  // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL: 10
  // bytes need 16 + 1. The returned length leaves the NUL out, so the resize below drops it.
  std::string b64(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  b64.resize(static_cast<size_t>(len));
  return "=?UTF-8?B?" + b64 + "?=";
}

// Gotify's message endpoint: the configured URL may be the server's base
// (https://gotify.example) or its /message URL, with the application token
// in the query (?token=...), which is how Gotify takes it.
std::string GotifyUrl(const std::string& url) {
  // The path has to be extended before the query, so the URL is split here: "/push/?token=T"
  // becomes "/push/message?token=T". Without a "?" or "#", q is npos and the whole URL is the
  // base.
  const size_t q = url.find_first_of("?#");
  std::string base = url.substr(0, q);
  const std::string rest = q == std::string::npos ? "" : url.substr(q);
  while (base.ends_with('/')) base.pop_back();
  if (!base.ends_with("/message")) base += "/message";
  return base + rest;
}

}  // namespace

// One text serves the webhook bodies, the mail's list and the log lines of Check.cpp, so it has to
// stay on one line. A test notice returns early because it has no serial or end time to show.
std::string Describe(const Notice& n) {
  const Watched& w = n.object;
  if (n.event == "test") {
    return "This is a test notice: expiry notices from this CA reach this channel.";
  }
  std::string out = internal::OneLine(What(w));
  if (!w.names.empty()) {
    // A few names say which certificate it is; all of them could make a mail
    // line longer than the 998 octets a line may have.
    constexpr size_t kShown = 5;
    out += " (";
    for (size_t i = 0; i < w.names.size() && i < kShown; ++i) {
      // The cut comes before OneLine, so that a character split at byte 100 is replaced instead of
      // going out broken.
      out += (i ? ", " : "") + internal::OneLine(w.names[i].substr(0, 100));
    }
    if (w.names.size() > kShown) out += " and " + std::to_string(w.names.size() - kShown) + " more";
    out += ")";
  }
  if (w.kind == "crl") {
    out += ", number " + w.serial;
  } else {
    out += ", serial " + w.serial;
    // A root is its own issuer, so naming it would only repeat the subject.
    if (!w.issuer.empty() && w.kind != "root") out += ", issued by " + internal::OneLine(w.issuer);
  }
  if (n.event == "locked") {
    return out +
           ": its key is locked since the server started, so its CRL cannot be re-signed "
           "and it issues nothing until someone unlocks it (log in with the root password, "
           "or set its key password file)";
  }
  const std::string verb = w.kind == "crl" ? (n.event == "expired" ? " was due for re-signing "
                                                                   : " is due for re-signing ")
                                           : (n.event == "expired" ? " expired " : " expires ");
  out += verb + internal::UtcText(w.end);
  // DaysLeft rounds up, so an end 36 hours away reads "in 2 days"; an expired object gets only its
  // date.
  if (n.event == "expiring") out += ", in " + Days(n.daysLeft);
  return out;
}

// Only builds the request; PostWebhook sends it. The URL is used as configured except for Gotify,
// and each format sets its own headers and body.
HttpMessage WebhookMessage(const Settings& s, const Notice& n) {
  HttpMessage m;
  m.url = s.webhookUrl;
  const std::string title = Title(n);
  switch (s.webhookFormat) {
    case WebhookFormat::kNtfy: {
      // The title travels in a header and needs HeaderValue, while the body can carry UTF-8 as it
      // is.
      m.headers = {"Content-Type: text/plain; charset=utf-8", "Title: " + HeaderValue(title),
                   "Priority: " + std::to_string(NtfyPriority(n)),
                   "Tags: " + std::string(NtfyTags(n))};
      if (!s.link.empty()) m.headers.push_back("Click: " + HeaderValue(s.link));
      m.body = Describe(n);
      break;
    }
    case WebhookFormat::kGotify: {
      m.url = GotifyUrl(s.webhookUrl);
      m.headers = {"Content-Type: application/json"};
      boost::json::object o;
      o["title"] = title;
      o["message"] = Describe(n) + (s.link.empty() ? "" : "\n" + s.link);
      o["priority"] = GotifyPriority(n);
      m.body = boost::json::serialize(o);
      break;
    }
    case WebhookFormat::kJson: {
      m.headers = {"Content-Type: application/json"};
      const Watched& w = n.object;
      boost::json::object o;
      o["event"] = n.event;
      o["kind"] = w.kind;
      // OneLine also replaces invalid UTF-8, which JSON text must not contain; quotes and
      // backslashes are left to the serializer.
      o["subject"] = internal::OneLine(w.subject);
      boost::json::array names;
      for (const std::string& name : w.names) names.emplace_back(internal::OneLine(name));
      o["names"] = std::move(names);
      // A test notice sets no end time, so null is sent instead of a meaningless date.
      o["notAfter"] =
          n.event == "test" ? boost::json::value(nullptr) : boost::json::value(Rfc3339(w.end));
      // Zero or negative once the end has passed: 10 hours after it gives 0, 36 hours after it
      // gives -1. Receivers should tell an ended object by "event", not by the sign.
      o["daysLeft"] = n.daysLeft;
      o["threshold"] = n.thresholdDays;
      o["serial"] = w.serial;
      o["issuer"] = internal::OneLine(w.issuer);
      o["link"] = s.link;
      o["message"] = Describe(n);
      m.body = boost::json::serialize(o);
      break;
    }
  }
  return m;
}

// Puts all notices into one mail, headers first, with CRLF line ends as mail requires. The caller
// passes at least one notice; a test is recognised only when it is the sole entry.
std::string EmailMessage(const Settings& s, const std::vector<Notice>& notices, int64_t now) {
  const bool test = notices.size() == 1 && notices[0].event == "test";
  std::string subject = test ? "Vantro: test notice"
                             : "Vantro: " + std::to_string(notices.size()) +
                                   (notices.size() == 1 ? " item needs" : " items need") +
                                   " attention";
  const time_t tt = static_cast<time_t>(now);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::array<char, 64> date{};
  // The fixed "+0000" relies on gmtime_r above. Mail dates need English day and month names, which
  // %a and %b give in the default "C" locale.
  const size_t dateLen =
      std::strftime(date.data(), date.size(), "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::array<uint8_t, 12> id{};
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  const std::string from = s.emailFrom;
  // Takes what follows the last "@". Without one, rfind returns npos, and npos + 1 wraps to 0, so
  // the whole sender text is used.
  const std::string domain = from.substr(from.rfind('@') + 1);
  std::string to;
  for (const std::string& a : s.emailTo) to += (to.empty() ? "" : ", ") + a;

  std::string m;
  m += "Date: " + std::string(date.data(), dateLen) + "\r\n";
  m += "From: " + from + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + subject + "\r\n";
  m += "Message-ID: <" + utils::Hex(id) + "@" + domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  // The empty line ends the headers; a header added after it would become part of the body.
  m += "\r\n";
  if (test) {
    m += Describe(notices[0]) + "\r\n";
  } else {
    m += "These need attention:\r\n\r\n";
    // OneLine has already taken line breaks out of subjects, names and issuers, so none of them
    // can split a list entry.
    for (const Notice& n : notices) m += "- " + Describe(n) + "\r\n";
  }
  if (!s.link.empty()) m += "\r\nThe CA's page: " + s.link + "\r\n";
  return m;
}

}  // namespace vantro::notify

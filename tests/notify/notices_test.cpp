// Which notices are due, what they say in each channel's form, and how the
// record of notices sent survives the store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "ca/internal.h"
#include "notify/notify.h"
#include "tests/crt/encode_support.h"

namespace vantro::notify {
namespace {

// Three stages are pinned one at a time: which notices DueNotices picks, how the webhook and mail
// builders word them, and how the record of those sent is written and read back. The first takes a
// watched object, the thresholds and that record, for one channel; the message tests build their
// notices by hand and so do not depend on the choice. Times are counted from the fixed kNow, so
// day counts and printed dates are exact.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;
const std::vector<int> kDays = {30, 14, 7, 1};

// The time left is in seconds from kNow, not days, and is negative for a certificate that has
// already ended.
Watched Cert(std::string key, int64_t left) {
  return Watched{.key = std::move(key),
                 .kind = "certificate",
                 .subject = "a.example",
                 .names = {"a.example", "10.0.0.1"},
                 .end = kNow + left,
                 .serial = "42",
                 .issuer = "Test Root"};
}

ca::NoticeSent SentTo(std::string_view channel, std::string key, int threshold) {
  return {std::move(key), threshold, std::string(channel), kNow - 10};
}

// The smallest threshold not below the time left is wanted, and a record for the same key and
// channel silences it if it names that threshold or a smaller one. With 6 days left the choice is
// 7, so having told for 14 does not count; with 5 left, having told for 1 does.
TEST(NotifyDue, NearestThresholdOnce) {
  struct Case {
    const char* name;
    int64_t left;
    std::vector<ca::NoticeSent> sent;
    int threshold;  // 0: nothing due
    // Part of a day counts as a whole one: 5 days less 3 seconds is 5, and half a day is 1. After
    // the end it goes negative.
    int64_t daysLeft;
    const char* event;
  } cases[] = {
      {"far from every threshold", 31 * kDay, {}, 0, 0, ""},
      {"on the first threshold exactly", 30 * kDay, {}, 30, 30, "expiring"},
      // A new 5-day certificate crosses 30, 14 and 7 at once: one notice, for 7.
      {"a new 5-day certificate", 5 * kDay - 3, {}, 7, 5, "expiring"},
      {"already told for 7", 5 * kDay, {SentTo(kEmail, "c", 7)}, 0, 0, ""},
      {"told on another channel only", 5 * kDay, {SentTo(kWebhook, "c", 7)}, 7, 5, "expiring"},
      {"told for another object", 5 * kDay, {SentTo(kEmail, "other", 7)}, 7, 5, "expiring"},
      {"told for 14, now within 7", 6 * kDay, {SentTo(kEmail, "c", 14)}, 7, 6, "expiring"},
      {"told for 1: 7 never follows", 5 * kDay, {SentTo(kEmail, "c", 1)}, 0, 0, ""},
      {"half a day left", kDay / 2, {SentTo(kEmail, "c", 7)}, 1, 1, "expiring"},
      {"ended, never told", -kDay, {}, 1, -1, "expired"},
      {"ended, told for 1", -kDay, {SentTo(kEmail, "c", 1)}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto due = DueNotices({Cert("c", c.left)}, kNow, kDays, c.sent, kEmail);
    if (c.threshold == 0) {
      EXPECT_TRUE(due.empty());
      continue;
    }
    // Stops before due[0] is read, which an empty list does not have.
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].thresholdDays, c.threshold);
    EXPECT_EQ(due[0].daysLeft, c.daysLeft);
    EXPECT_EQ(due[0].event, c.event);
  }
}

TEST(NotifyDue, LockedKeyOncePerKey) {
  // With 400 days left no threshold is reached, so only the locked flag can bring a notice.
  Watched locked = Cert("locked:acme:7:1700000000", 400 * kDay);
  locked.kind = "intermediate";
  locked.locked = true;
  auto due = DueNotices({locked}, kNow, kDays, {}, kWebhook);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].event, "locked");
  // Threshold 0 in the record stands for the lock notice, and the same key on the same channel is
  // not told twice.
  EXPECT_TRUE(
      DueNotices({locked}, kNow, kDays, {SentTo(kWebhook, locked.key, 0)}, kWebhook).empty());
}

Settings WebhookSettings(WebhookFormat format, std::string url) {
  Settings s;
  s.webhookUrl = std::move(url);
  s.webhookFormat = format;
  s.link = "https://ca.example/";
  return s;
}

// A missing header and an empty one both give "". Names are compared with case, and the 2 skips
// the colon and space: "Priority: 4" is cut at 10.
std::string Header(const HttpMessage& m, std::string_view name) {
  for (const std::string& h : m.headers) {
    if (h.starts_with(std::string(name) + ": ")) return h.substr(name.size() + 2);
  }
  return "";
}

TEST(NotifyMessages, WebhookForms) {
  // kNow is 2027-01-15 08:00 UTC, so the object ends on the 20th at 08:00, which is the date the
  // JSON form must show.
  const Notice n{Cert("c", 5 * kDay), 7, 5, "expiring"};
  {
    HttpMessage m = WebhookMessage(WebhookSettings(WebhookFormat::kJson, "https://h.example/x"), n);
    auto v = boost::json::parse(m.body).as_object();
    EXPECT_EQ(v.at("event"), "expiring");
    EXPECT_EQ(v.at("subject"), "a.example");
    EXPECT_EQ(v.at("names"), (boost::json::array{"a.example", "10.0.0.1"}));
    EXPECT_EQ(v.at("notAfter"), "2027-01-20T08:00:00Z");
    EXPECT_EQ(v.at("daysLeft"), 5);
    EXPECT_EQ(v.at("serial"), "42");
    EXPECT_EQ(v.at("issuer"), "Test Root");
    EXPECT_EQ(v.at("link"), "https://ca.example/");
  }
  {
    HttpMessage m =
        WebhookMessage(WebhookSettings(WebhookFormat::kGotify, "https://g.example/?token=T"), n);
    EXPECT_EQ(m.url, "https://g.example/message?token=T");
    auto v = boost::json::parse(m.body).as_object();
    EXPECT_EQ(v.at("title"), "certificate a.example expires in 5 days");
    EXPECT_TRUE(v.at("priority").is_int64());
    EXPECT_NE(std::string(v.at("message").as_string()).find("a.example"), std::string::npos);
  }
  {
    HttpMessage m = WebhookMessage(WebhookSettings(WebhookFormat::kNtfy, "https://n.example/t"), n);
    EXPECT_EQ(m.url, "https://n.example/t");
    EXPECT_EQ(Header(m, "Title"), "certificate a.example expires in 5 days");
    EXPECT_EQ(Header(m, "Priority"), "4");
    EXPECT_EQ(Header(m, "Tags"), "warning");
    EXPECT_EQ(Header(m, "Click"), "https://ca.example/");
  }
}

// A subject is anyone's text: it may not add a header line to the ntfy
// request or the mail, and non-ASCII reaches ntfy as an RFC 2047 word.
TEST(NotifyMessages, HostileSubjectStaysOnItsLine) {
  Notice n{Cert("c", 5 * kDay), 7, 5, "expiring"};
  n.object.subject = "Ünïcode\r\nBcc: x@evil.example";
  HttpMessage m = WebhookMessage(WebhookSettings(WebhookFormat::kNtfy, "https://n.example/t"), n);
  const std::string title = Header(m, "Title");
  ASSERT_TRUE(title.starts_with("=?UTF-8?B?") && title.ends_with("?=")) << title;
  // Drops the 10 characters of "=?UTF-8?B?" and the closing 2, hence 12 in all.
  const std::string b64 = title.substr(10, title.size() - 12);
  std::string plain(b64.size(), '\0');
  // The decoder counts padding as zero bytes and returns a negative value on bad input, which must
  // be ruled out before len becomes a size.
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
  ASSERT_GT(len, 0);
  plain.resize(static_cast<size_t>(len));
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();  // base64 padding
  // CR and LF each turn into U+FFFD, bytes EF BF BD. The literal is split before Bcc because B and
  // c are hex digits and would be read as part of \xBD.
  EXPECT_EQ(plain,
            "certificate Ünïcode\xEF\xBF\xBD\xEF\xBF\xBD"
            "Bcc: x@evil.example expires in 5 days");

  Settings s;
  s.emailFrom = "ca@example.org";
  s.emailTo = {"ops@example.org"};
  const std::string mail = EmailMessage(s, {n}, kNow);
  const std::string head = mail.substr(0, mail.find("\r\n\r\n"));
  EXPECT_EQ(head.find("Bcc:"), std::string::npos);
  // Every line ends in CRLF: no bare line feed or carriage return.
  for (size_t i = 0; i < mail.size(); ++i) {
    if (mail[i] == '\n') {
      EXPECT_TRUE(i > 0 && mail[i - 1] == '\r') << i;
    }
    if (mail[i] == '\r') {
      EXPECT_TRUE(i + 1 < mail.size() && mail[i + 1] == '\n') << i;
    }
  }
}

TEST(NotifyMessages, MailListsEverythingDue) {
  Settings s;
  s.emailFrom = "ca@example.org";
  s.emailTo = {"a@example.org", "b@example.org"};
  s.link = "https://ca.example/";
  Watched crl{.key = "crl:root:3",
              .kind = "crl",
              .subject = "CRL of Test Root",
              .end = kNow + 2 * kDay,
              .serial = "3",
              .issuer = "Test Root"};
  const std::string mail =
      EmailMessage(s, {{Cert("c", 5 * kDay), 7, 5, "expiring"}, {crl, 7, 2, "expiring"}}, kNow);
  EXPECT_NE(mail.find("To: a@example.org, b@example.org\r\n"), std::string::npos);
  EXPECT_NE(mail.find("Subject: Vantro: 2 items need attention\r\n"), std::string::npos);
  EXPECT_NE(mail.find("- certificate a.example (a.example, 10.0.0.1), serial 42, issued by Test "
                      "Root expires 2027-01-20 08:00:00 UTC, in 5 days\r\n"),
            std::string::npos)
      << mail;
  EXPECT_NE(mail.find("- CRL of Test Root, number 3 is due for re-signing"), std::string::npos);
  EXPECT_NE(mail.find("https://ca.example/"), std::string::npos);
}

TEST(NotifyState, FileKeepsWhatWasSent) {
  encode_test::ScratchDir dir;
  const std::vector<ca::NoticeSent> sent = {{"cert:42", 7, "email", 1700000000},
                                            {"crl:root:3", 30, "webhook", 1700000001}};
  // No root yet: nothing to keep, and nowhere of the CA's own to keep it.
  ASSERT_TRUE(ca::internal::WriteNoticesFile(dir.path(), sent).has_value());
  // The write before this reports success although nothing is stored; without a root directory
  // that is not an error, and reading gives an empty list.
  EXPECT_TRUE(ca::internal::ReadNoticesFile(dir.path())->empty());

  ASSERT_EQ(::mkdir((dir / "root").c_str(), 0755), 0);
  ASSERT_TRUE(ca::internal::WriteNoticesFile(dir.path(), sent).has_value());
  EXPECT_EQ(*ca::internal::ReadNoticesFile(dir.path()), sent);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "root/notify.state").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A damaged line costs at most that notice once more, never the others.
  const auto read = ca::internal::DecodeNotices(
      "email 7 1700000000 cert:42\ngarbage\nemail x 1 cert:1\nwebhook 1 2\n"
      "email 1 5 cert:9");
  // A line holds channel, threshold, time and object. Of the five, one is a single word, one has x
  // for a threshold and one lacks its object; the last is read although no newline ends it.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], sent[0]);
  EXPECT_EQ(read[1].object, "cert:9");
}

}  // namespace
}  // namespace vantro::notify

// The NOTIFY_* settings: durations, thresholds, and refusals that name the
// setting, read from a real environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "notify/notify.h"
#include "tests/crt/encode_support.h"

namespace vantro::notify {
namespace {

// Runs the two value parsers straight on tables of text, and the settings as a whole through Env,
// which installs a configuration built from a list of name and value pairs. ReadSettings takes no
// arguments and works from the installed configuration, so an Env has to be alive while it runs.
// Env puts a default configuration back when it goes out of scope, which keeps one case from
// leaking into the next. Refusals come back as errors whose text the tests compare, and
// RedactedUrl is checked on its own.
TEST(NotifySettings, Durations) {
  struct Case {
    const char* text;
    long long seconds;  // -1: refused
  } cases[] = {
      {"1h", 3600},       {"30m", 1800},   {"90s", 90},
      {"2d", 172800},     {"1h30m", 5400}, {" 15m ", 900},
      {"366d", 31622400}, {"", -1},        {"0s", -1},
      {"10", -1},  // a unit is required
      {"h", -1},          {"1x", -1},      {"-5s", -1},
      {"367d", -1},       {"1h 30m", -1},  {"99999999999999999999s", -1},
      {"366d1s", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.seconds < 0) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value()) << d.error();
      // Units add up: "1h30m" is 3600 + 1800 = 5400. The ceiling is 366 days, 366 * 86400 =
      // 31622400 seconds, and it holds for the sum, so "366d1s" is refused though each part alone
      // would pass.
      EXPECT_EQ(d->count(), c.seconds);
    }
  }
}

TEST(NotifySettings, Thresholds) {
  struct Case {
    const char* text;
    std::vector<int> days;  // empty: refused
  } cases[] = {
      {"30,14,7,1", {30, 14, 7, 1}},
      {"1,7", {7, 1}},  // any order, checked nearest last
      {" 7 , 1 ", {7, 1}},
      {"3650", {3650}},
      {"", {}},
      {"0", {}},
      {"7,,1", {}},
      {"7,7", {}},
      {"1.5", {}},
      {"3651", {}},
      {"seven", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDays(c.text);
    // An empty list can stand for a refusal because no accepted text yields one: "" is refused
    // too. The accepted range is 1 to 3650, with 0 and 3651 just outside it.
    if (c.days.empty()) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value()) << d.error();
      EXPECT_EQ(*d, c.days);
    }
  }
}

// Installs a configuration read from the given settings for one case, and
// the defaults after.
class Env {
 public:
  // The lookup returns the first pair with the name, and nullopt for a name not listed, so a
  // setting that is absent stays distinct from one set to "".
  explicit Env(const std::vector<std::pair<std::string, std::string>>& vars) {
    auto config = vantro::config::Read([&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [k, v] : vars) {
        if (k == name) return v;
      }
      return std::nullopt;
    });
    EXPECT_TRUE(config.has_value()) << config.error();
    // EXPECT above does not stop the constructor, and a fatal ASSERT cannot be used in one, so a
    // failed read must be kept from being dereferenced here.
    if (config) vantro::config::Install(std::move(*config));
  }
  // Runs on an early return from a failed ASSERT as well. It installs the defaults, not whatever
  // was installed before.
  ~Env() { vantro::config::Install({}); }
};

TEST(NotifySettings, BadValuesRefuseNamingTheSetting) {
  const std::vector<std::pair<std::string, std::string>> mail = {
      {"NOTIFY_SMTP_URL", "smtp://relay.example:587"},
      {"NOTIFY_EMAIL_FROM", "ca@example.org"},
      {"NOTIFY_EMAIL_TO", "ops@example.org"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto all = mail;
    for (auto& e : extra) {
      // The old pair has to go before the new one is added: Env takes the first match, so an
      // appended bad value would be hidden behind the good one from mail.
      std::erase_if(all, [&](const auto& m) { return m.first == e.first; });
      all.push_back(e);
    }
    return all;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* setting;
  } cases[] = {
      {{{"NOTIFY_CHECK_INTERVAL", "soon"}}, "NOTIFY_CHECK_INTERVAL"},
      {{{"NOTIFY_DAYS", "30,0"}}, "NOTIFY_DAYS"},
      {{{"NOTIFY_WEBHOOK_URL", "ftp://x.example/"}}, "NOTIFY_WEBHOOK_URL"},
      {{{"NOTIFY_WEBHOOK_URL", "https://x.example/a b"}}, "NOTIFY_WEBHOOK_URL"},
      {{{"NOTIFY_WEBHOOK_URL", "https://x.example/"}, {"NOTIFY_WEBHOOK_FORMAT", "slack"}},
       "NOTIFY_WEBHOOK_FORMAT"},
      {with({{"NOTIFY_SMTP_URL", "http://relay.example"}}), "NOTIFY_SMTP_URL"},
      {with({{"NOTIFY_SMTP_INSECURE", "yes"}}), "NOTIFY_SMTP_INSECURE"},
      {with({{"NOTIFY_EMAIL_FROM", ""}}), "NOTIFY_EMAIL_FROM"},
      // A line break in an address would write a header of its own.
      {with({{"NOTIFY_EMAIL_FROM", "ca@example.org\r\nBcc: x@evil.example"}}), "NOTIFY_EMAIL_FROM"},
      {with({{"NOTIFY_EMAIL_TO", " , "}}), "NOTIFY_EMAIL_TO"},
      {with({{"NOTIFY_EMAIL_TO", "ops@example.org, not-an-address"}}), "NOTIFY_EMAIL_TO"},
      {with({{"NOTIFY_SMTP_PASSWORD_FILE", "/nonexistent/vantro-smtp.pass"}}),
       "NOTIFY_SMTP_PASSWORD_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Built inside the loop, so the defaults are back before the next case installs its own
    // settings.
    Env env(c.env);
    auto s = ReadSettings();
    ASSERT_FALSE(s.has_value());
    // The ": " makes the match cover the whole setting name, not just the beginning of a longer
    // one.
    EXPECT_TRUE(s.error().starts_with(std::string(c.setting) + ": ")) << s.error();
  }
}

TEST(NotifySettings, ChannelsAndDefaults) {
  {
    Env env({});
    auto s = ReadSettings();
    ASSERT_TRUE(s.has_value()) << s.error();
    // With nothing set neither channel is on, and reading still succeeds: having no channel is not
    // an error.
    EXPECT_FALSE(s->Webhook() || s->Email());
    EXPECT_EQ(s->interval.count(), 3600);
    EXPECT_EQ(s->days, (std::vector<int>{30, 14, 7, 1}));
  }
  encode_test::ScratchDir dir;
  // The space inside the password has to survive; only the line break at the end is dropped.
  encode_test::WriteFile(dir / "pass", std::string("pa ss\n"));
  Env env({{"NOTIFY_SMTP_URL", "smtps://relay.example"},
           {"NOTIFY_SMTP_USER", "vantro"},
           {"NOTIFY_SMTP_PASSWORD_FILE", dir / "pass"},
           {"NOTIFY_EMAIL_FROM", "ca@example.org"},
           {"NOTIFY_EMAIL_TO", "a@example.org,, b@example.org "},
           {"NOTIFY_WEBHOOK_URL", "https://ntfy.example/ca"},
           {"NOTIFY_WEBHOOK_FORMAT", "NTFY"},
           {"PUBLIC_URL", "https://ca.example/"}});
  auto s = ReadSettings();
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->webhookFormat, WebhookFormat::kNtfy);
  ASSERT_TRUE(s->smtpPassword);
  EXPECT_EQ(*s->smtpPassword, "pa ss");  // the editor's line break is not the password's
  // The empty item between the two commas is skipped and blanks are trimmed. A list with nothing
  // but empty items, such as " , ", is refused in the test above.
  EXPECT_EQ(s->emailTo, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_EQ(s->link, "https://ca.example/");
}

TEST(NotifySettings, RedactedUrlsHoldNoSecrets) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://gotify.example/message?token=AbC", "https://gotify.example/message"},
      {"https://user:pw@ntfy.example/topic#x", "https://ntfy.example/topic"},
      {"smtp://relay.example:587", "smtp://relay.example:587"},
      {"http://h.example?auth=tk", "http://h.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // User info, query and fragment go; scheme, host, port and path stay. The last case has a
    // query directly after the host, so the cut cannot depend on a path being there.
    EXPECT_EQ(RedactedUrl(c.url), c.shown);
  }
}

}  // namespace
}  // namespace vantro::notify

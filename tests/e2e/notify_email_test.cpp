// Expiry notices by e-mail to a real SMTP server (aiosmtpd) that requires
// STARTTLS and AUTH, on a certificate this CA issued: one message per
// threshold, nothing more after a restart, and a renewed certificate's
// predecessor never mentioned again.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/notify_util.h"

namespace vantro::test {
namespace {

struct Mail {
  std::string from, content;
  std::vector<std::string> to;
  bool tls = false;
};

Mail ReadMail(const std::string& file) {
  auto v = boost::json::parse(ReadFile(file)).as_object();
  Mail m;
  m.from = v.at("from").as_string();
  for (const auto& t : v.at("to").as_array()) m.to.emplace_back(t.as_string());
  m.tls = v.at("tls").as_bool();
  m.content = v.at("content").as_string();
  return m;
}

// The serial numbers a message names, in order.
std::vector<std::string> Serials(const std::string& content) {
  std::vector<std::string> out;
  static const std::regex kSerial("serial ([0-9]+)");
  for (std::sregex_iterator it(content.begin(), content.end(), kSerial), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(NotifyEmail, OneMessagePerThresholdAcrossRestartAndRenewal) {
  const std::string work = MakeTempDir();
  const std::string mail = work + "/mail";
  Shell("mkdir -p '" + mail + "'");
  const std::string clock = work + "/clock";
  WriteFile(clock, "0\n");
  WriteFile(work + "/smtp.pass", "relay-secret-7\n");
  const int smtpPort = FreePort();
  ServerConfig config;
  config.extraConf =
      "NOTIFY_CHECK_INTERVAL=1s\n"
      "NOTIFY_SMTP_URL=smtp://127.0.0.1:" +
      std::to_string(smtpPort) + "\n" +
      "NOTIFY_SMTP_USER=vantro\n"
      "NOTIFY_SMTP_PASSWORD_FILE=" +
      work + "/smtp.pass\n" +
      "NOTIFY_EMAIL_FROM=ca@example.org\n"
      "NOTIFY_EMAIL_TO=ops@example.org, admin@example.org\n"
      "PUBLIC_URL=http://ca.example/\n";
  config.env = {{"VANTRO_TEST_HOOK_NOTIFY_CLOCK_FILE", clock}};
  Server original(config);
  const std::string store = original.store();
  Server* server = &original;
  MakeRoot(*server);
  // The relay's certificate comes from this CA: trusted through its root.
  MakeCert(*server, {"mail.test", "127.0.0.1"}, 0);
  const std::string relay = store + "/mail.test/mail.test";
  Receiver smtp("notify_smtp.py",
                std::to_string(smtpPort) + " " + relay + ".crt " + relay + ".key vantro " +
                    "relay-secret-7 '" + mail + "'",
                mail);

  // Five days: within 30, 14 and 7 at once, one message for 7.
  MakeCert(*server, {"short.test"}, 5);
  ASSERT_TRUE(WaitUntil([&] { return Received(mail).size() >= 1; })) << ReadFile(mail + "/.log");
  WaitChecks(*server, 3);
  ASSERT_EQ(Received(mail).size(), 1u);
  const Mail first = ReadMail(Received(mail)[0]);
  EXPECT_TRUE(first.tls);
  EXPECT_EQ(first.from, "ca@example.org");
  EXPECT_EQ(first.to, (std::vector<std::string>{"ops@example.org", "admin@example.org"}));
  EXPECT_NE(first.content.find("Subject: Vantro: 1 item needs attention\r\n"), std::string::npos);
  EXPECT_NE(first.content.find("certificate short.test (short.test)"), std::string::npos)
      << first.content;
  EXPECT_NE(first.content.find("in 5 days"), std::string::npos) << first.content;
  EXPECT_NE(first.content.find("http://ca.example/"), std::string::npos);
  const auto oldSerial = Serials(first.content);
  ASSERT_EQ(oldSerial.size(), 1u);

  // A restart reads what was sent: nothing again. (The first server's
  // directory holds the store, so its object lives on, stopped.)
  original.Kill();
  ServerConfig again = config;
  again.createStore = false;
  again.storeSetting = store;
  Server restarted(again);
  server = &restarted;
  WaitChecks(*server, 3);
  EXPECT_EQ(Received(mail).size(), 1u);

  // Renewed: a new certificate (its own notice, for 7 again), and the old
  // serial is never named again.
  Response renewed =
      Post(*server, "/api/certs/renew",
           R"({"domain":"short.test","password":")" + std::string(kNotifyPassword) + R"("})");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  ASSERT_TRUE(WaitUntil([&] { return Received(mail).size() >= 2; }));
  const auto newSerial = Serials(ReadMail(Received(mail)[1]).content);
  ASSERT_EQ(newSerial.size(), 1u);
  EXPECT_NE(newSerial, oldSerial);

  // Four and a half days on, the last threshold: one more message.
  WriteFile(clock, std::to_string(4 * 86400 + 43200) + "\n");
  ASSERT_TRUE(WaitUntil([&] { return Received(mail).size() >= 3; }));
  WaitChecks(*server, 3);
  ASSERT_EQ(Received(mail).size(), 3u);
  const Mail last = ReadMail(Received(mail)[2]);
  EXPECT_EQ(Serials(last.content), newSerial);
  EXPECT_NE(last.content.find("in 1 day\r\n"), std::string::npos) << last.content;

  // The relay's password is the server's secret: not in the store, not shown.
  for (const auto& [path, content] : Snapshot(store)) {
    EXPECT_EQ(content.find("relay-secret-7"), std::string::npos) << path;
  }
  EXPECT_EQ(Fetch(server->base() + "/api/notify").body.find("relay-secret-7"), std::string::npos);
  Shell("rm -rf '" + work + "'");
}

long EmailCounter(const Server& s, const std::string& outcome) {
  const std::string metrics = Fetch(s.base() + "/metrics").body;
  std::smatch m;
  const std::regex line("vantro_notifications_total\\{channel=\"email\",outcome=\"" + outcome +
                        "\"\\} ([0-9]+)\n");
  return std::regex_search(metrics, m, line) ? std::stol(m[1]) : -1;
}

// A relay that offers no STARTTLS, or whose certificate neither the system
// nor this CA vouches for, may be someone in between: it gets neither the
// password nor the mail. NOTIFY_SMTP_INSECURE=true is the one way to send in
// clear text.
TEST(NotifyEmail, RelayWithoutTrustedTlsGetsNothing) {
  const std::string work = MakeTempDir();
  WriteFile(work + "/smtp.pass", "relay-secret-8\n");
  OpenSSL(
      "req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      work + "/foreign.key -out " + work + "/foreign.crt");
  struct Case {
    const char* name;
    const char* cert;  // "-": no STARTTLS at all
    bool insecure;
    bool delivered;
  } cases[] = {
      {"no STARTTLS offered", "-", false, false},
      {"a certificate from another CA", "foreign", false, false},
      {"no STARTTLS, clear text allowed", "-", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mail = work + "/" + c.name;
    Shell("mkdir -p '" + mail + "'");
    const int port = FreePort();
    const std::string cert =
        std::string(c.cert) == "-" ? "- -" : work + "/foreign.crt " + work + "/foreign.key";
    Receiver relay("notify_smtp.py",
                   std::to_string(port) + " " + cert + " vantro relay-secret-8 '" + mail + "'",
                   mail);
    ServerConfig config;
    config.extraConf =
        "NOTIFY_CHECK_INTERVAL=1s\nNOTIFY_SMTP_URL=smtp://127.0.0.1:" + std::to_string(port) +
        "\nNOTIFY_SMTP_USER=vantro\nNOTIFY_SMTP_PASSWORD_FILE=" + work +
        "/smtp.pass\nNOTIFY_EMAIL_FROM=ca@example.org\n"
        "NOTIFY_EMAIL_TO=ops@example.org\n" +
        (c.insecure ? "NOTIFY_SMTP_INSECURE=true\n" : "");
    Server s(config);
    MakeRoot(s);
    MakeCert(s, {"short.test"}, 5);
    if (c.delivered) {
      ASSERT_TRUE(WaitUntil([&] { return Received(mail).size() >= 1; }))
          << ReadFile(mail + "/.log");
      EXPECT_EQ(EmailCounter(s, "sent"), 1);
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return EmailCounter(s, "failed") >= 2; }));
    EXPECT_EQ(Received(mail).size(), 0u);
    EXPECT_FALSE(Exists(mail + "/.auth"));  // the password never went out
    EXPECT_EQ(EmailCounter(s, "sent"), 0);
  }
  Shell("rm -rf '" + work + "'");
}
}  // namespace
}  // namespace vantro::test

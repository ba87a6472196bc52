// Expiry notices to a webhook: the json, ntfy and Gotify forms as their
// receivers read them (judged with python's json), the administrator's test
// notice, an unreachable receiver retried and counted in /metrics, and
// settings that refuse the start.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/notify_util.h"

namespace vantro::test {
namespace {

ServerConfig WebhookServer(const std::string& url, const std::string& format) {
  ServerConfig config;
  config.extraConf = "NOTIFY_CHECK_INTERVAL=1s\nNOTIFY_WEBHOOK_URL=" + url +
                     "\nNOTIFY_WEBHOOK_FORMAT=" + format + "\nPUBLIC_URL=http://ca.example/\n";
  return config;
}

TEST(NotifyWebhook, EachFormatAsItsReceiverReadsIt) {
  // Each script gets the receiver's record (method, path, headers, body) and
  // asserts what that service reads from it.
  struct Case {
    const char* format;
    const char* path;  // what NOTIFY_WEBHOOK_URL names on the receiver
    const char* check;
  } cases[] = {
      {"json", "/hooks/ca",
       "import json,sys\n"
       "r=json.load(open(sys.argv[1]))\n"
       "assert r['path']=='/hooks/ca', r['path']\n"
       "assert r['headers']['content-type']=='application/json'\n"
       "b=json.loads(r['body'])\n"
       "assert b['event']=='expiring' and b['subject']=='soon.test', b\n"
       "assert b['names']==['soon.test','10.1.2.3'], b\n"
       "assert b['daysLeft']==5 and b['threshold']==7, b\n"
       "assert b['serial'].isdigit() and b['issuer']=='Notice Root', b\n"
       "assert b['link']=='http://ca.example/', b\n"
       "import datetime\n"
       "datetime.datetime.strptime(b['notAfter'],'%Y-%m-%dT%H:%M:%SZ')\n"},
      // ntfy: POST to the topic's URL, the message as the body, the rest in
      // headers.
      {"ntfy", "/vantro-alerts",
       "import json,sys\n"
       "r=json.load(open(sys.argv[1]))\n"
       "h=r['headers']\n"
       "assert r['path']=='/vantro-alerts', r['path']\n"
       "assert h['title']=='certificate soon.test expires in 5 days', h\n"
       "assert h['priority']=='4' and h['tags']=='warning', h\n"
       "assert h['click']=='http://ca.example/', h\n"
       "assert 'soon.test' in r['body'] and 'in 5 days' in r['body'], r['body']\n"},
      // Gotify: POST /message?token=..., a JSON body with title, message and
      // a numeric priority.
      {"gotify", "/?token=AppToken123",
       "import json,sys\n"
       "r=json.load(open(sys.argv[1]))\n"
       "assert r['path']=='/message?token=AppToken123', r['path']\n"
       "b=json.loads(r['body'])\n"
       "assert b['title']=='certificate soon.test expires in 5 days', b\n"
       "assert isinstance(b['priority'],int) and 0<=b['priority']<=10, b\n"
       "assert 'soon.test' in b['message'] and 'http://ca.example/' in b['message'], b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string out = MakeTempDir();
    const int port = FreePort();
    Receiver receiver("notify_receiver.py", std::to_string(port) + " '" + out + "'", out);
    Server s(WebhookServer("http://127.0.0.1:" + std::to_string(port) + c.path, c.format));
    MakeRoot(s);
    MakeCert(s, {"soon.test", "10.1.2.3"}, 5);
    ASSERT_TRUE(WaitUntil([&] { return Received(out).size() >= 1; }));
    WaitChecks(s, 2);
    ASSERT_EQ(Received(out).size(), 1u);
    std::string output;
    EXPECT_EQ(PythonOn(Received(out)[0], c.check, &output), 0) << output;

    // The administrator's test notice, to the same receiver.
    Response test = Post(s, "/api/notify/test", "");
    ASSERT_EQ(test.status, 200) << test.body;
    EXPECT_TRUE(test.body.starts_with(R"({"outcomes":[{"channel":"webhook","ok":true,"error":"")"))
        << test.body;
    ASSERT_EQ(Received(out).size(), 2u);
    // The settings as shown: the Gotify token is a secret and stays out.
    Response shown = Fetch(s.base() + "/api/notify");
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body.find("AppToken123"), std::string::npos) << shown.body;
    EXPECT_NE(shown.body.find(std::string(R"("format":")") + c.format), std::string::npos);
    Shell("rm -rf '" + out + "'");
  }
}

// A CRL must be re-signed before its nextUpdate (90 days after signing):
// 85 days on, it is the one object within a threshold.
TEST(NotifyWebhook, CrlDueForResigning) {
  const std::string out = MakeTempDir();
  const int port = FreePort();
  Receiver receiver("notify_receiver.py", std::to_string(port) + " '" + out + "'", out);
  ServerConfig config = WebhookServer("http://127.0.0.1:" + std::to_string(port) + "/hook", "json");
  WriteFile(out + "/clock", "0\n");
  config.env = {{"VANTRO_TEST_HOOK_NOTIFY_CLOCK_FILE", out + "/clock"}};
  Server s(config);
  MakeRoot(s);
  MakeCert(s, {"year.test"}, 0);  // its issuance signs the root's first CRL
  WaitChecks(s, 2);
  ASSERT_EQ(Received(out).size(), 0u);
  WriteFile(out + "/clock", std::to_string(85 * 86400) + "\n");
  ASSERT_TRUE(WaitUntil([&] { return Received(out).size() >= 1; }));
  WaitChecks(s, 2);
  ASSERT_EQ(Received(out).size(), 1u);
  auto notice =
      boost::json::parse(boost::json::parse(ReadFile(Received(out)[0])).at("body").as_string());
  EXPECT_EQ(notice.at("kind"), "crl");
  EXPECT_EQ(notice.at("threshold"), 7);
  EXPECT_EQ(notice.at("issuer"), "Notice Root");
  auto crl = boost::json::parse(Fetch(s.base() + "/api/crl").body);
  EXPECT_EQ(std::string(notice.at("serial").as_string()),
            std::to_string(crl.at("number").to_number<int64_t>()));
  Shell("rm -rf '" + out + "'");
}

long Counter(const std::string& metrics, const std::string& outcome) {
  std::smatch m;
  const std::regex line("vantro_notifications_total\\{channel=\"webhook\",outcome=\"" + outcome +
                        "\"\\} ([0-9]+)\n");
  return std::regex_search(metrics, m, line) ? std::stol(m[1]) : -1;
}

TEST(NotifyWebhook, UnreachableReceiverIsRetriedAndCounted) {
  const std::string out = MakeTempDir();
  const int port = FreePort();  // nothing listens there yet
  Server s(WebhookServer("http://127.0.0.1:" + std::to_string(port) + "/hook", "json"));
  MakeRoot(s);
  MakeCert(s, {"late.test"}, 5);
  std::string metrics;
  ASSERT_TRUE(WaitUntil([&] {
    metrics = Fetch(s.base() + "/metrics").body;
    return Counter(metrics, "failed") >= 2;
  })) << metrics;
  EXPECT_EQ(Counter(metrics, "sent"), 0);
  WriteFile(out + "/metrics.txt", metrics);
  std::string promtool;
  EXPECT_EQ(Shell("promtool check metrics < '" + out + "/metrics.txt'", &promtool), 0) << promtool;

  // The page sees the failure, with libcurl's words.
  auto shown = boost::json::parse(Fetch(s.base() + "/api/notify").body).as_object();
  const auto& recent = shown.at("recent").as_array();
  ASSERT_FALSE(recent.empty());
  EXPECT_FALSE(recent.back().at("ok").as_bool());
  EXPECT_NE(std::string(recent.back().at("error").as_string()).find("onnect"), std::string::npos)
      << recent.back();
  Response test = Post(s, "/api/notify/test", "");
  ASSERT_EQ(test.status, 200);
  EXPECT_NE(test.body.find(R"("ok":false)"), std::string::npos) << test.body;

  // Once the receiver is there, a retry delivers the notice, once.
  Receiver receiver("notify_receiver.py", std::to_string(port) + " '" + out + "'", out);
  ASSERT_TRUE(WaitUntil([&] { return Received(out).size() >= 1; }, 120));
  WaitChecks(s, 2);
  EXPECT_EQ(Received(out).size(), 1u);
  EXPECT_EQ(Counter(Fetch(s.base() + "/metrics").body, "sent"), 1);
  Shell("rm -rf '" + out + "'");
}

// An ACME intermediate left locked by a restart cannot re-sign its CRL: one
// notice per start. With ACME_KEY_PASSWORD_FILE the key opens itself at its
// first use, so that start is no news.
TEST(NotifyWebhook, IntermediateLockedAfterARestart) {
  const std::string out = MakeTempDir();
  const int port = FreePort();
  Receiver receiver("notify_receiver.py", std::to_string(port) + " '" + out + "'", out);
  const ServerConfig config =
      WebhookServer("http://127.0.0.1:" + std::to_string(port) + "/hook", "json");
  Server first(config);
  MakeRoot(first);
  Response enabled =
      Post(first, "/api/acme/enable",
           std::string(R"({"password":")") + kNotifyPassword + R"(","domains":["example.test"]})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  const std::string keyPassword(boost::json::parse(enabled.body).at("keyPassword").as_string());
  WaitChecks(first, 2);
  EXPECT_EQ(Received(out).size(), 0u);  // unlocked in this process, nothing ending
  first.Kill();

  ServerConfig again = config;
  again.createStore = false;
  again.storeSetting = first.store();
  {
    Server locked(again);
    ASSERT_TRUE(WaitUntil([&] { return Received(out).size() >= 1; }));
    WaitChecks(locked, 2);
    ASSERT_EQ(Received(out).size(), 1u);
    auto notice =
        boost::json::parse(boost::json::parse(ReadFile(Received(out)[0])).at("body").as_string());
    EXPECT_EQ(notice.at("event"), "locked");
    EXPECT_EQ(notice.at("kind"), "intermediate");
  }

  WriteFile(out + "/acme.pass", keyPassword + "\n");
  again.extraConf += "ACME_KEY_PASSWORD_FILE=" + out + "/acme.pass\n";
  Server withFile(again);
  WaitChecks(withFile, 2);
  EXPECT_EQ(Received(out).size(), 1u);
  Shell("rm -rf '" + out + "'");
}

// The settings and the test notice are the administrator's: without
// credentials, or from another site, nothing is shown and nothing is sent.
TEST(NotifyWebhook, SettingsAndTestNeedTheAdministrator) {
  const std::string out = MakeTempDir();
  const int port = FreePort();
  Receiver receiver("notify_receiver.py", std::to_string(port) + " '" + out + "'", out);
  ServerConfig config = WebhookServer("http://127.0.0.1:" + std::to_string(port) + "/hook", "json");
  config.requireLogin = true;
  Server s(config);
  MakeRoot(s);
  std::string basic;
  Shell(std::string("printf %s 'admin:") + kNotifyPassword + "' | base64 -w0", &basic);
  const std::string credentials = "Authorization: Basic " + basic;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"settings, no credentials", "GET", "/api/notify", {}, 401},
      {"test, no credentials", "POST", "/api/notify/test", {}, 401},
      {"test, another site",
       "POST",
       "/api/notify/test",
       {credentials, "Sec-Fetch-Site: cross-site"},
       403},
      {"settings, administrator", "GET", "/api/notify", {credentials}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Fetch(
        s.base() + c.path,
        {.method = c.method, .sendBody = std::string(c.method) == "POST", .headers = c.headers});
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(Received(out).size(), 0u);
  Response sent = Fetch(s.base() + "/api/notify/test",
                        {.method = "POST", .sendBody = true, .headers = {credentials}});
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Received(out).size(), 1u);
  EXPECT_NE(ReadFile(s.store() + "/root/audit.log").find(R"("action":"notify.test")"),
            std::string::npos);
  Shell("rm -rf '" + out + "'");
}

TEST(NotifyWebhook, BadSettingsRefuseTheStart) {
  struct Case {
    const char* conf;
    const char* setting;
  } cases[] = {
      {"NOTIFY_DAYS=30,0\n", "NOTIFY_DAYS"},
      {"NOTIFY_CHECK_INTERVAL=hourly\n", "NOTIFY_CHECK_INTERVAL"},
      {"NOTIFY_WEBHOOK_URL=http://127.0.0.1:9/\nNOTIFY_WEBHOOK_FORMAT=slack\n",
       "NOTIFY_WEBHOOK_FORMAT"},
      {"NOTIFY_SMTP_URL=smtp://127.0.0.1:9\nNOTIFY_EMAIL_FROM=ca@example.org\n", "NOTIFY_EMAIL_TO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ServerConfig config;
    config.extraConf = c.conf;
    config.waitReady = false;
    Server s(config);
    EXPECT_EQ(s.WaitExit(30), 1);
    EXPECT_NE(s.Stderr().find(std::string(c.setting) + ": "), std::string::npos) << s.Stderr();
  }
}

}  // namespace
}  // namespace vantro::test

// /metrics judged by promtool and openssl, and the audit log under concurrent
// changes, judged line by line by Python's JSON parser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kPassword = "root-pw-71c3";
const std::string kFixtures = VANTRO_FIXTURES;

void MakeRoot(const Server& s) {
  Response r =
      Post(s, "/api/certs/root",
           std::string(R"({"CommonName":"Metrics Root","KeyPassword":")") + kPassword + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
}

// dnsJson is the JSON text of the first DNS name.
Response Issue(const Server& s, const std::string& dnsJson,
               const std::string& password = kPassword) {
  return Post(s, "/api/certs/create",
              R"({"commonname":"S","dns":[)" + dnsJson + R"(],"password":")" + password + R"("})");
}

// The value of the sample with exactly this name and label text, or -1.
double Sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

time_t EndOf(const std::string& pem) {
  return ParseOpenSSLTime(OpenSSL("x509 -in '" + pem + "' -noout -enddate"));
}

// A certificate's serial number in decimal, as openssl and Python read it.
std::string DecimalSerial(const std::string& pem) {
  std::string hex = OpenSSL("x509 -in '" + pem + "' -noout -serial");
  hex = hex.substr(hex.find('=') + 1);
  hex = hex.substr(0, hex.find('\n'));
  std::string decimal;
  EXPECT_EQ(Shell("python3 -c 'print(int(\"" + hex + "\", 16))'", &decimal), 0) << decimal;
  return decimal.substr(0, decimal.find('\n'));
}

void Dated(const std::string& kind, const std::string& out, const std::string& days) {
  std::string output;
  ASSERT_EQ(
      Shell("python3 '" + kFixtures + "/dated_pki.py' " + kind + " '" + out + "' " + days, &output),
      0)
      << output;
}

TEST(MetricsEndpoint, StoreFiguresJudgedByPromtoolAndOpenssl) {
  Server s;
  MakeRoot(s);
  for (const char* dns : {R"("a.example")", R"("b.example")"}) {
    ASSERT_EQ(Issue(s, dns).status, 200) << dns;
  }
  ASSERT_EQ(Issue(s, R"("c.example")", "wrong").status, 403);
  const double issued = 2;

  Response first = Fetch(s.base() + "/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  // Issuance signed the first revocation list.
  EXPECT_EQ(Sample("\n" + first.body, "vantro_crl_next_update_timestamp_seconds"),
            static_cast<double>(ParseOpenSSLTime(OpenSSL(
                "crl -inform DER -in '" + s.store() + "/root/crl.der' -noout -nextupdate"))));

  const std::string store = s.store();
  for (auto [name, days] : {std::pair{"soon.example", "10"}, {"gone.example", "-2"}}) {
    Shell("mkdir -p '" + store + "/" + name + "'");
    Dated("cert", store + "/" + name + "/" + name + ".crt", days);
  }
  // Issuance takes host names only, but a store may hold older names: one
  // with a quote and a backslash exercises the label escaping.
  const std::string odd = store + "/q\"b\\s.example";
  Shell("mkdir -p '" + odd + "'");
  Dated("cert", odd + "/q\"b\\s.example.crt", "400");
  Shell("mkdir -p '" + store + "/broken.example'");
  WriteFile(store + "/broken.example/broken.example.crt", "not a certificate\n");
  Dated("crl", store + "/root/crl.der", "7");

  Response r = Fetch(s.base() + "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  WriteFile(s.dir() + "/metrics.txt", r.body);
  std::string lint;
  EXPECT_EQ(Shell("promtool check metrics < '" + s.dir() + "/metrics.txt'", &lint), 0) << lint;

  const std::string text = "\n" + r.body;
  for (const char* name : {"a.example", "b.example", "soon.example", "gone.example"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Sample(text, std::string("vantro_certificate_not_after_timestamp_seconds{domain=\"") +
                               name + "\"}"),
              static_cast<double>(EndOf(store + "/" + name + "/" + name + ".crt")));
  }
  EXPECT_EQ(
      Sample(text, R"(vantro_certificate_not_after_timestamp_seconds{domain="q\"b\\s.example"})"),
      static_cast<double>(EndOf(store + "/q\"b\\s.example/q\"b\\s.example.crt")));
  EXPECT_EQ(Sample(text, "vantro_root_not_after_timestamp_seconds"),
            static_cast<double>(EndOf(store + "/root/root.crt")));
  EXPECT_EQ(Sample(text, "vantro_crl_next_update_timestamp_seconds"),
            static_cast<double>(ParseOpenSSLTime(
                OpenSSL("crl -inform DER -in '" + store + "/root/crl.der' -noout -nextupdate"))));
  struct State {
    const char* state;
    double count;
  };
  for (const State& st : {State{"valid", 3},
                          {"expiring", 1},
                          {"expired", 1},
                          {"revoked", 0},
                          {"unreadable", 1}}) {
    SCOPED_TRACE(st.state);
    EXPECT_EQ(Sample(text, std::string("vantro_certificates{state=\"") + st.state + "\"}"),
              st.count);
  }
  EXPECT_EQ(Sample(text, "vantro_issuance_duration_seconds_count"), issued);
  EXPECT_EQ(Sample(text, R"(vantro_issuance_duration_seconds_bucket{le="+Inf"})"), issued);
  // The wrong password is a refusal (4xx), not a server fault.
  EXPECT_EQ(Sample(text, R"(vantro_http_requests_total{method="POST",code="4xx"})"), 1);
}

// A revoked certificate counts as revoked, whatever its dates, once the CRL
// that openssl reads lists it.
TEST(MetricsEndpoint, RevokedCertificatesCountApart) {
  Server s;
  MakeRoot(s);
  for (const char* dns : {R"("kept.example")", R"("gone.example")"}) {
    ASSERT_EQ(Issue(s, dns).status, 200) << dns;
  }
  Response revoked = Post(s, "/api/certs/revoke",
                          std::string(R"({"domain":"gone.example","password":")") + kPassword +
                              R"(","reason":"keyCompromise"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  ASSERT_NE(OpenSSL("crl -inform DER -in '" + s.store() + "/root/crl.der' -noout -text")
                .find("Key Compromise"),
            std::string::npos);

  Response r = Fetch(s.base() + "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = "\n" + r.body;
  EXPECT_EQ(Sample(text, R"(vantro_certificates{state="revoked"})"), 1);
  EXPECT_EQ(Sample(text, R"(vantro_certificates{state="valid"})"), 1);
}

// Each answered request is counted once, after its handler: a scrape sees the
// ones before it, not itself.
TEST(MetricsEndpoint, CountsRequestsByMethodAndStatusClass) {
  Server s;
  const std::string first = "\n" + Fetch(s.base() + "/metrics").body;
  EXPECT_EQ(Sample(first, R"(vantro_http_requests_total{method="GET",code="2xx"})"), -1);
  EXPECT_EQ(Post(s, "/api/certs/delete", R"({"domain":"nope.example"})").status, 404);
  EXPECT_EQ(Fetch(s.base() + "/metrics", {.method = "PUT", .body = "x"}).status, 405);
  EXPECT_EQ(Fetch(s.base() + "/").status, 200);
  const std::string second = "\n" + Fetch(s.base() + "/metrics").body;
  EXPECT_EQ(Sample(second, R"(vantro_http_requests_total{method="GET",code="2xx"})"), 2);
  EXPECT_EQ(Sample(second, R"(vantro_http_requests_total{method="POST",code="4xx"})"), 1);
  EXPECT_EQ(Sample(second, R"(vantro_http_requests_total{method="other",code="4xx"})"), 1);
}

// Python checks every line: one JSON object with exactly the logged keys.
const char* kCheckAuditLines = R"(
import json, sys
want = ["time", "client", "action", "name", "serial", "result", "status"]
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line)
    keys = want + (["error"] if e["result"] == "failure" else [])
    assert list(e) == keys, line
    assert e["client"] == "127.0.0.1", line
    print(e["action"], e["result"], e["status"], e["name"], e["serial"])
)";

TEST(AuditLog, ConcurrentChangesGiveOneWholeLineEach) {
  Server s;
  EXPECT_EQ(Post(s, "/api/certs/root", "{").status, 400);
  EXPECT_FALSE(Exists(s.store() + "/root/audit.log")) << "no root, no log";
  MakeRoot(s);

  constexpr int kIssuers = 12, kRefused = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kIssuers + kRefused; ++i) {
    threads.emplace_back([&s, i] {
      const std::string name = "\"c" + std::to_string(i) + ".example\"";
      Response r = Issue(s, name, i < kIssuers ? kPassword : "wrong");
      EXPECT_EQ(r.status, i < kIssuers ? 200 : 403) << r.body;
    });
  }
  for (auto& t : threads) t.join();
  const std::string serialRoot = DecimalSerial(s.store() + "/root/root.crt");
  const std::string serialC0 = DecimalSerial(s.store() + "/c0.example/c0.example.crt");
  const std::string serialC1 = DecimalSerial(s.store() + "/c1.example/c1.example.crt");
  const std::string serialC2 = DecimalSerial(s.store() + "/c2.example/c2.example.crt");
  EXPECT_EQ(Post(s, "/api/certs/delete", R"({"domain":"c0.example"})").status, 200);
  // The page's HEAD check before a download carries no key: not logged.
  EXPECT_EQ(Fetch(s.base() + "/api/certs/download/?domain=c1.example", {.method = "HEAD"}).status,
            200);
  EXPECT_EQ(Fetch(s.base() + "/api/certs/download/?domain=c1.example").status, 200);
  EXPECT_EQ(Fetch(s.base() + "/api/certs/download/?domain=none.example").status, 404);
  Response p12 = Post(s, "/api/certs/pkcs12", R"({"domain":"c2.example","password":"p12-pw-5e"})");
  EXPECT_EQ(p12.status, 200) << p12.body;

  const std::string log = s.store() + "/root/audit.log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = ReadFile(log);
  EXPECT_EQ(content.find(kPassword), std::string::npos);
  EXPECT_EQ(content.find("p12-pw-5e"), std::string::npos);
  EXPECT_EQ(content.find("PRIVATE KEY"), std::string::npos);
  WriteFile(s.dir() + "/check.py", kCheckAuditLines);
  std::string summary;
  ASSERT_EQ(Shell("python3 '" + s.dir() + "/check.py' '" + log + "'", &summary), 0) << summary;

  // Every change once, in some order for the concurrent ones; the serial
  // numbers as openssl reads them from the certificates.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = summary.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(summary.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 1u + kIssuers + kRefused + 4) << summary;
  EXPECT_EQ(lines.front(), "root.create success 200 root " + serialRoot);
  int issued = 0, refused = 0;
  for (const std::string& l : lines) {
    if (l.starts_with("cert.issue success 200 c")) ++issued;
    if (l.starts_with("cert.issue failure 403 c")) ++refused;
  }
  EXPECT_EQ(issued, kIssuers);
  EXPECT_EQ(refused, kRefused);
  EXPECT_NE(summary.find("cert.issue success 200 c1.example " + serialC1 + "\n"), std::string::npos)
      << summary;
  const size_t n = lines.size();
  EXPECT_EQ(lines[n - 4], "cert.delete success 200 c0.example " + serialC0);
  EXPECT_EQ(lines[n - 3], "key.download success 200 c1.example " + serialC1);
  EXPECT_EQ(lines[n - 2], "key.download failure 404 none.example ");
  EXPECT_EQ(lines[n - 1], "key.download success 200 c2.example " + serialC2);

  // The admin view: the same objects, newest first.
  std::vector<std::string> raw;
  for (size_t at = 0, nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1) {
    raw.push_back(content.substr(at, nl - at));
  }
  std::string expected = "[";
  for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
    if (it != raw.rbegin()) expected += ",";
    expected += *it;
  }
  expected += "]";
  Response view = Fetch(s.base() + "/api/audit");
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.Header("Content-Type"), "application/json");
  EXPECT_EQ(view.body, expected);
}

// A long log: only its end is shown, a torn last line and a line that is not
// an object are left out.
TEST(AuditLog, ViewShowsTheLastHundredWholeEntries) {
  ServerConfig config;
  Server s(config);
  Shell("mkdir -p '" + s.store() + "/root'");
  std::string seeded;
  for (int i = 0; i < 250; ++i) {
    seeded += i == 240 ? std::string("not json") : R"({"n":)" + std::to_string(i) + "}";
    seeded += "\n";
  }
  seeded += R"({"n":999)";  // a write cut short
  WriteFile(s.store() + "/root/audit.log", seeded);
  Response view = Fetch(s.base() + "/api/audit");
  ASSERT_EQ(view.status, 200);
  std::string expected = "[";
  for (int i = 249; i >= 150; --i) {
    if (i == 240) continue;
    if (i != 249) expected += ",";
    expected += R"({"n":)" + std::to_string(i) + "}";
  }
  expected += "]";
  EXPECT_EQ(view.body, expected);
  EXPECT_EQ(Fetch(s.base() + "/api/audit", {.method = "POST", .body = "{}"}).status, 405);
}

}  // namespace
}  // namespace vantro::test

// Hostile input against the real binary: path traversal and encoding tricks
// against deletion, download, creation and the page; bodies of many
// megabytes and deep nesting; and a run that must never show a password or a
// decrypted key on either output channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "hostile-pw-3e9b";
constexpr const char* kSecret = "SECRET-7f1c0a-outside-the-store";

// Status code of a raw HTTP/1.1 answer, 0 when there is none.
int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.")) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// One server whose working directory holds, next to the store, a sentinel,
// a secret file and a directory shaped like a certificate directory, each
// reachable by "..", and a store with a root and one certificate.
class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server();
    const Server& s = *server_;
    WriteFile(s.dir() + "/sentinel", "stays");
    WriteFile(s.dir() + "/secret.txt", kSecret);
    fs::create_directory(s.dir() + "/bait");
    WriteFile(s.dir() + "/bait/bait.crt", kSecret);
    WriteFile(s.dir() + "/bait/bait.key", kSecret);
    ASSERT_EQ(
        Post(s, "/api/certs/root",
             std::string(R"({"CommonName":"Hostile Root","KeyPassword":")") + kPassword + R"("})")
            .status,
        200);
    ASSERT_EQ(Post(s, "/api/certs/create",
                   std::string(R"({"dns":["a.example"],"password":")") + kPassword + R"("})")
                  .status,
              200);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Everything outside the store.
  static std::map<std::string, std::string> Outside() {
    auto all = Snapshot(server_->dir());
    std::erase_if(all, [](const auto& e) { return e.first.starts_with("certs"); });
    return all;
  }

  static Server* server_;
};
Server* Hostile::server_ = nullptr;

const std::string kLong(10000, 'a');

TEST_F(Hostile, DownloadReadsNothingOutsideTheStore) {
  const Server& s = *server_;
  struct Case {
    const char* name;
    std::string domain;  // sent verbatim in the query
  };
  const Case cases[] = {
      {"parent", ".."},
      {"parent and name", "../bait"},
      {"encoded slash", "..%2fbait"},
      {"encoded dots and slash", "%2e%2e%2fbait"},
      {"encoded dots", "%2e%2e"},
      {"backslash", "..\\bait"},
      {"encoded backslash", "..%5cbait"},
      {"NUL after parent", "..%00"},
      {"NUL in name", "bait%00.crt"},
      {"overlong dots", "%c0%ae%c0%ae%c0%afbait"},
      {"two levels", "..%2f..%2f..%2fetc%2fpasswd"},
      {"absolute", "%2fetc%2fpasswd"},
      {"long name", kLong},
      {"CR LF", "bait%0d%0aX-Injected:%20yes"},
  };
  const auto before = Outside();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer =
        RawExchange(s.port(), "GET /api/certs/download/?domain=" + c.domain +
                                  " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const int status = StatusOf(answer);
    EXPECT_TRUE(status == 400 || status == 404 || status == 500) << answer.substr(0, 300);
    EXPECT_EQ(answer.find(kSecret), std::string::npos);
    EXPECT_EQ(answer.find("root:x:0:0"), std::string::npos);
    EXPECT_EQ(answer.find("\r\nX-Injected"), std::string::npos);
  }
  EXPECT_EQ(Changes(before, Outside()), "");
}

TEST_F(Hostile, DeletionRemovesNothingOutsideTheStore) {
  const Server& s = *server_;
  const std::string cases[] = {
      R"("..")",
      R"("../bait")",
      R"("../sentinel")",
      R"("../../")",
      R"("/")",
      R"("a.example/../../bait")",
      R"("..\\bait")",
      R"("%2e%2e%2fbait")",
      R"("\u002e\u002e")",
      R"("\u002e\u002e\u002fbait")",
      R"("..\u0000")",
      R"("bait\u0000")",
      "\"\xc0\xae\xc0\xae\"",  // overlong "..", repaired to U+FFFD twice
      "\"\xc0\xae\xc0\xae\xc0\xaf"
      "bait\"",  // overlong "../"
      R"("bait\r\nX-Injected: yes")",
      "\"" + kLong + "\"",
  };
  const auto outside = Outside();
  const auto store = Snapshot(s.store());
  for (const std::string& domain : cases) {
    SCOPED_TRACE(domain.substr(0, 40));
    Response r = Post(s, "/api/certs/delete", R"({"domain":)" + domain + "}");
    EXPECT_TRUE(r.status == 404 || r.status == 500) << r.status << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(Changes(outside, Outside()), "");
  EXPECT_EQ(Changes(store, Snapshot(s.store())), "");
}

// Names of one path component are served inside the store whatever bytes
// they hold; everything else is refused before a directory is made.
TEST_F(Hostile, CreationWritesNothingOutsideTheStore) {
  const Server& s = *server_;
  struct Case {
    const char* name;
    std::string dns;  // JSON text of the first DNS name
    long status;
  };
  const Case cases[] = {
      {"parent and name", R"("../evil")", 400},
      {"escaped parent and name", R"("\u002e\u002e\u002fevil")", 400},
      {"absolute", R"("/tmp/evil")", 400},
      {"deeper", R"("a.example/evil")", 400},
      {"NUL", R"("evil\u0000.example")", 400},
      // Names that are no host names are refused before anything is made.
      {"long name", "\"" + kLong + "\"", 400},
      {"percent signs", R"("%2e%2e%2fevil")", 400},
      {"backslashes", R"("..\\evil")", 400},
      {"overlong dots", "\"\xc0\xae\xc0\xae\"", 500},  // the certificate encoder's refusal
      {"CR LF", R"("evil\r\nX-Injected: yes")", 400},
      {"host name", R"("fine.example")", 200},
  };
  const auto outside = Outside();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot(s.store());
    Response r = Post(s, "/api/certs/create",
                      R"({"dns":[)" + c.dns + R"(],"password":")" + kPassword + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    auto after = Snapshot(s.store());
    if (c.status != 200) {
      EXPECT_EQ(Changes(before, after), "");
      continue;
    }
    // Exactly one new directory directly in the store, with its two files.
    std::vector<std::string> added;
    for (const auto& [path, content] : after) {
      if (!before.contains(path)) added.push_back(path);
    }
    ASSERT_EQ(added.size(), 3u);
    const fs::path dir(added.front());
    EXPECT_FALSE(dir.has_parent_path()) << added.front();
    EXPECT_EQ(after[added.front()], "<dir>");
  }
  EXPECT_EQ(Changes(outside, Outside()), "");
}

TEST_F(Hostile, PageServesNothingFromDisk) {
  const Server& s = *server_;
  const std::string targets[] = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/%2e%2e/secret.txt",
      "/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/../../../../../../etc/passwd",
      "/..\\..\\secret.txt",
      "/css/..%5c..%5c..%5csecret.txt",
      "/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt",
      "/js/%00/../../secret.txt",
      "/js/certs.js%00.html",
      "/certs/a.example/a.example.key",
      "/" + kLong,
      "/x%0d%0aX-Injected:%20yes",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target.substr(0, 60));
    const std::string answer = RawExchange(
        s.port(), "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const int status = StatusOf(answer);
    EXPECT_TRUE(status == 200 || status == 301 || status == 400) << answer.substr(0, 300);
    EXPECT_EQ(answer.find(kSecret), std::string::npos);
    EXPECT_EQ(answer.find("root:x:0:0"), std::string::npos);
    EXPECT_EQ(answer.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(answer.find("\r\nX-Injected"), std::string::npos);
    if (status == 200) {
      EXPECT_NE(answer.find("<!doctype html>"), std::string::npos);
    }
  }
}

// Peak resident size of the server, from /proc.
long PeakRssKiB(const Server& s) { return ProcStatus(s, "VmHWM"); }

// API bodies over 1 MiB are refused (413) as soon as their declared length or
// their streamed bytes pass it; deep and unfinished bodies under the limit get
// a clean 400. The server's peak resident size grows by a small part of what
// it was sent, and bodies to the page are left unread.
TEST(HostileBodies, LargeAndDeepBodiesInBoundedMemory) {
  Server s;
  EXPECT_EQ(Fetch(s.base() + "/api/certs/root").status, 500);  // warm up
  const long peakBefore = PeakRssKiB(s);
  constexpr size_t kBig = 64 << 20;
  struct Case {
    const char* name;
    std::string method, path, body;
    long status;
    std::string answer;  // "" when any text will do
  };
  const std::string kTooLarge = "request body too large\n";
  const std::string pad(kBig, 'x');
  const Case cases[] = {
      {"64 MiB ignored string", "POST", "/api/certs/delete",
       R"({"pad":")" + pad + R"(","domain":"none.example"})", 413, kTooLarge},
      {"64 MiB of white space first", "POST", "/api/certs/delete",
       std::string(kBig, ' ') + R"({"domain":"none.example"})", 413, kTooLarge},
      {"64 MiB after the first value", "POST", "/api/certs/delete",
       R"({"domain":"none.example"})" + pad, 413, kTooLarge},
      {"64 MiB of unfinished text", "POST", "/api/certs/root", R"({"x":")" + pad, 413, kTooLarge},
      {"a million open arrays", "POST", "/api/certs/create", std::string(1 << 20, '['), 400,
       "invalid JSON format\n"},
      {"a million open objects", "POST", "/api/certs/root",
       [] {
         std::string deep;
         for (int i = 0; i < (1 << 20) / 6; ++i) deep += R"({"a":)";
         return deep;
       }(),
       400, ""},
      {"deep value under an ignored key", "POST", "/api/certs/delete",
       R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') +
           R"(,"domain":"none.example"})",
       404, "Certificate not found\n"},
      {"64 MiB to the page, unread", "PUT", "/", pad, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Fetch(s.base() + c.path, {.method = c.method, .body = c.body});
    EXPECT_EQ(r.status, c.status) << r.error << r.body.substr(0, 200);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  const long growth = PeakRssKiB(s) - peakBefore;
  std::cout << "[ figures  ] peak resident size " << peakBefore << " KiB before, grew by " << growth
            << " KiB over " << std::size(cases) << " bodies up to 64 MiB\n";
  EXPECT_LT(growth, static_cast<long>(kBig / 1024 / 4));
  EXPECT_EQ(Fetch(s.base() + "/api/certs/root").status, 500);  // still serving
}

// The base64 lines of a PEM text (what would show if a key were printed).
std::vector<std::string> PemLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("-----") && line.size() >= 32) lines.push_back(line);
  }
  return lines;
}

// Creation, issuance, wrong passwords, failed decodes, listing, downloads:
// no password and no line of a decrypted key reaches standard output or the
// logger, and no password comes back in an answer.
TEST(HostileSecrets, PasswordsAndKeysNeverLogged) {
  Server s({.tls = true});
  const std::string pw = kPassword, wrong = "wrong-pw-a41d", typo = "typo-pw-0b7e";
  const std::string bad = "bad-type-pw-95c2", late = "late-pw-c6d3";
  struct Step {
    const char* name;
    std::string method, path, body;
    long status;
    bool http2;
  };
  const Step steps[] = {
      {"no root yet", "POST", "/api/certs/create",
       R"({"dns":["early.example"],"password":")" + wrong + R"("})", 500, false},
      {"root with a mistyped field", "POST", "/api/certs/root",
       R"({"KeyPassword":")" + bad + R"(","ValidityYears":"ten"})", 400, false},
      {"root", "POST", "/api/certs/root", R"({"keypassword":")" + pw + R"(","commonname":"R"})",
       200, false},
      {"root again", "POST", "/api/certs/root", R"({"KeyPassword":")" + late + R"("})", 500, true},
      {"wrong password", "POST", "/api/certs/create",
       R"({"dns":["w.example"],"password":")" + wrong + R"("})", 403, false},
      {"wrong password over HTTP/2", "POST", "/api/certs/create",
       R"({"dns":["w.example"],"password":")" + typo + R"("})", 403, true},
      {"broken JSON with a password", "POST", "/api/certs/create",
       R"({"password":")" + bad + R"(","dns":"one.example"})", 400, false},
      {"issuance", "POST", "/api/certs/create",
       R"({"dns":["ok.example"],"password":")" + pw + R"("})", 200, false},
      {"issuance over HTTP/2", "POST", "/api/certs/create",
       R"({"dns":["h2.example"],"password":")" + pw + R"("})", 200, true},
      {"refused name after decryption", "POST", "/api/certs/create",
       R"({"dns":["../x"],"password":")" + pw + R"("})", 400, false},
      {"existing name after decryption", "POST", "/api/certs/create",
       R"({"dns":["ok.example"],"password":")" + pw + R"("})", 500, false},
      {"listing", "GET", "/api/certs", "", 200, false},
      {"root bundle", "GET", "/api/certs/download/?domain=root", "", 200, true},
      {"certificate bundle", "GET", "/api/certs/download/?domain=ok.example", "", 200, false},
      {"deletion", "POST", "/api/certs/delete", R"({"domain":"h2.example"})", 200, false},
  };
  const std::string passwords[] = {pw, wrong, typo, bad, late};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Response r = Fetch(s.base() + step.path, {.method = step.method,
                                              .body = step.body,
                                              .sendBody = !step.body.empty(),
                                              .http2 = step.http2});
    EXPECT_EQ(r.status, step.status) << r.body.substr(0, 200);
    for (const std::string& p : passwords) EXPECT_EQ(r.body.find(p), std::string::npos) << p;
  }

  // The decrypted root key (openssl pkcs8) and the issued server key.
  std::string rootKey;
  ASSERT_EQ(
      Shell("openssl pkcs8 -in '" + s.store() + "/root/root.key' -passin pass:" + pw, &rootKey), 0)
      << rootKey;
  std::vector<std::string> keyLines = PemLines(rootKey);
  for (const std::string& line : PemLines(ReadFile(s.store() + "/ok.example/ok.example.key"))) {
    keyLines.push_back(line);
  }
  ASSERT_GT(keyLines.size(), 40u);

  const std::string logs[] = {s.Stdout(), s.Stderr()};
  for (const std::string& log : logs) {
    for (const std::string& p : passwords) EXPECT_EQ(log.find(p), std::string::npos) << p;
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << log;
    for (const std::string& line : keyLines) {
      EXPECT_EQ(log.find(line), std::string::npos) << line;
    }
  }
  // The run did write to both channels: the check looked at real output.
  EXPECT_NE(s.Stdout().find("error loading certificate and key: "), std::string::npos);
}

}  // namespace
}  // namespace vantro::test

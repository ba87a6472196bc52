// GET /api/certs against the real binary with stores populated from committed
// fixture files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(VANTRO_FIXTURES) + "/parse";

// A certificate directory NAME with NAME.crt and NAME.key copied from the
// fixture pair; withKey = false leaves the key out.
void AddCertDir(const Server& server, const std::string& name, bool withKey = true) {
  std::string dir = server.store() + "/" + name;
  fs::create_directory(dir);
  fs::copy_file(kFixtures + "/listed.crt", dir + "/" + name + ".crt");
  if (withKey) fs::copy_file(kFixtures + "/listed.key", dir + "/" + name + ".key");
}

// JSON string contents of a PEM file: only its line feeds need escaping.
std::string PemAsJson(const std::string& path) {
  std::string text = ReadFile(path), out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

const std::regex kUuid(
    "\"id\":\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");

// Replaces every "id" member with a fixed placeholder after checking its form.
std::string WithoutIds(const std::string& body) {
  return std::regex_replace(body, kUuid, "\"id\":\"ID\"");
}

// The whole answer for one directory "listed.example", written out by hand
// from `openssl x509 -text` of the fixture: keys in byte order, the name
// object's members in their fixed order, <, > and & escaped, the serial bare.
std::string ExpectedListing() {
  const std::string name =
      R"({"Country":null,"Organization":["Fish \u0026 Chips"],"OrganizationalUnit":null,)"
      R"("Locality":null,"Province":null,"StreetAddress":null,"PostalCode":null,)"
      R"("SerialNumber":"","CommonName":"\u003cb\u003elisted\u003c/b\u003e \"q\"",)"
      R"("Names":[{"Type":[2,5,4,10],"Value":"Fish \u0026 Chips"},)"
      R"({"Type":[2,5,4,3],"Value":"\u003cb\u003elisted\u003c/b\u003e \"q\""}],)"
      R"("ExtraNames":null})";
  return R"([{"cert":")" + PemAsJson(kFixtures + "/listed.crt") +
         R"(","certinfo":{"DNSNames":["listed.example","www.listed.example"],"Issuer":)" + name +
         R"(,"KeyUsage":1,"NotAfter":"2036-12-14T12:55:26Z","NotBefore":"2026-12-17T12:55:26Z",)"
         R"("SerialNumber":4096,"SignatureAlgorithm":10,"Subject":)" +
         name + R"(},"domain":"listed.example","href":"https://listed.example","id":"ID","key":")" +
         PemAsJson(kFixtures + "/listed.key") + R"("}])";
}

TEST(Listing, OneCertificateByteForByte) {
  Server server;
  AddCertDir(server, "listed.example");
  Response r = Fetch(server.base() + "/api/certs");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_search(r.body, kUuid)) << r.body;
  EXPECT_EQ(WithoutIds(r.body), ExpectedListing());

  // The same bytes over HTTP/2; only the identifier is new.
  ServerConfig tlsConfig;
  tlsConfig.tls = true;
  Server tls(tlsConfig);
  AddCertDir(tls, "listed.example");
  RequestOptions h2;
  h2.http2 = true;
  Response r2 = Fetch(tls.base() + "/api/certs", h2);
  ASSERT_EQ(r2.error, "");
  EXPECT_EQ(r2.httpVersion, 20);
  EXPECT_EQ(r2.Header("content-type"), "application/json");
  EXPECT_EQ(WithoutIds(r2.body), ExpectedListing());
  EXPECT_NE(r2.body, r.body);
}

// keys=false leaves out exactly the "key" member; any other value, and no
// query at all, keeps the documented shape.
TEST(Listing, KeysFalseLeavesOutOnlyTheKey) {
  Server server;
  AddCertDir(server, "listed.example");
  AddCertDir(server, "root");  // not listed; where the audit log goes
  std::string withoutKey = ExpectedListing();
  const std::string keyMember = R"(,"key":")" + PemAsJson(kFixtures + "/listed.key") + "\"";
  const size_t at = withoutKey.find(keyMember);
  ASSERT_NE(at, std::string::npos);
  withoutKey.erase(at, keyMember.size());
  struct Case {
    const char* query;
    bool keys;
  };
  const Case cases[] = {
      {"?keys=false", false}, {"?keys=true", true}, {"?keys=FALSE", true},
      {"?keys=", true},       {"", true},           {"?x=1&keys=false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Fetch(server.base() + "/api/certs" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(WithoutIds(r.body), c.keys ? ExpectedListing() : withoutKey);
  }
  // Each listing that handed out the keys is a key read in the audit log;
  // the page's own listings (keys=false) and a HEAD are not.
  EXPECT_EQ(Fetch(server.base() + "/api/certs", {.method = "HEAD"}).status, 200);
  std::string log = ReadFile(server.store() + "/root/audit.log");
  int reads = 0;
  for (size_t at = 0; (at = log.find(R"("action":"key.read")", at)) != std::string::npos; ++at)
    ++reads;
  EXPECT_EQ(reads, 4) << log;
}

TEST(Listing, EmptyStoresAnswerNull) {
  Server server;
  Response empty = Fetch(server.base() + "/api/certs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "null");

  // Only what the listing skips: root, .git and plain files.
  AddCertDir(server, "root");
  fs::create_directory(server.store() + "/.git");
  WriteFile(server.store() + "/notes.txt", "not a directory\n");
  fs::create_directory_symlink(server.store() + "/root", server.store() + "/link");
  Response skipped = Fetch(server.base() + "/api/certs");
  EXPECT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.Header("Content-Type"), "application/json");
  EXPECT_EQ(skipped.body, "null");
}

TEST(Listing, DirectoriesInByteOrderWithFreshIds) {
  Server server;
  for (const char* name : {"b.example", "a.example", "B.example", "a.example-2"}) {
    AddCertDir(server, name);
  }
  WriteFile(server.store() + "/0-plain-file", "ignored");
  Response r = Fetch(server.base() + "/api/certs");
  ASSERT_EQ(r.status, 200);
  std::regex domain("\"domain\":\"([^\"]*)\",\"href\":\"https://([^\"]*)\"");
  std::vector<std::string> order;
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), domain);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    order.push_back((*it)[1]);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"B.example", "a.example", "a.example-2", "b.example"}));

  std::vector<std::string> ids;
  std::regex id("\"id\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), id);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  ASSERT_EQ(ids.size(), 4u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // Python's json module reads the answer as a list of four objects.
  std::string out;
  WriteFile(server.dir() + "/answer.json", r.body);
  EXPECT_EQ(Shell("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                  "assert len(d)==4 and d[0][\"certinfo\"][\"SerialNumber\"]==4096' " +
                      server.dir() + "/answer.json",
                  &out),
            0)
      << out;
}

TEST(Listing, FailingDirectoryGivesTheErrorBody) {
  Server server;
  AddCertDir(server, "a.example");
  AddCertDir(server, "b.example", /*withKey=*/false);
  AddCertDir(server, "c.example");
  // An entry without a key file is a certificate signed for a request: it is
  // listed with an empty key, not a failure.
  Response r = Fetch(server.base() + "/api/certs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_NE(r.body.find(R"("domain":"b.example","href":"https://b.example")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("key":""})"), std::string::npos);

  // A certificate file without a PEM block: ParseCert's text, and its logger
  // line on the server's standard error.
  fs::copy_file(kFixtures + "/listed.key", server.store() + "/b.example/b.example.key");
  WriteFile(server.store() + "/b.example/b.example.crt", "<not a certificate>\n");
  Response bad = Fetch(server.base() + "/api/certs");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, R"({"error":"Не удалось декодировать PEM блок"})");
  EXPECT_NE(server.Stderr().find(" Не удалось декодировать PEM блок\n"), std::string::npos)
      << server.Stderr();
}

TEST(Listing, StoreProblemsArePlainText500) {
  ServerConfig noStore;
  noStore.createStore = false;
  Server missing(noStore);
  Response r = Fetch(missing.base() + "/api/certs");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "open ./certs: no such file or directory\n");

  // CERTS_PATH empty: refused instead of listing the file-system root.
  ServerConfig emptySetting;
  emptySetting.storeSetting = "";
  Server unset(emptySetting);
  Response u = Fetch(unset.base() + "/api/certs");
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.body, "certificate store not configured: CERTS_PATH is empty\n");
}

TEST(Listing, PostIsRefused) {
  Server server;
  RequestOptions post;
  post.method = "POST";
  post.body = "{}";
  Response r = Fetch(server.base() + "/api/certs", post);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  EXPECT_EQ(r.Header("Content-Length"), "19");
  // Other methods list as GET does.
  RequestOptions put;
  put.method = "PUT";
  EXPECT_EQ(Fetch(server.base() + "/api/certs", put).body, "null");
}

}  // namespace
}  // namespace vantro::test

// /api/certs/delete against the real binary, with the listing as the witness.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"


namespace vantro::test {
namespace {

Response Delete(const Server& s, const std::string& body, const std::string& method = "DELETE") {
  return Fetch(s.base() + "/api/certs/delete", {.method = method, .body = body, .sendBody = true});
}

// A directory with files in it, as a deletion sees a certificate.
void MakeEntry(const std::string& dir, const std::string& name) {
  ASSERT_EQ(Shell("mkdir -p '" + dir + "/" + name + "'"), 0);
  WriteFile(dir + "/" + name + "/" + name + ".crt", "certificate");
  WriteFile(dir + "/" + name + "/" + name + ".key", "key");
}

TEST(DeleteEndpoint, RemovesIssuedCertificateFromStoreAndListing) {
  Server s;
  Response root = Fetch(s.base() + "/api/certs/root", {.method = "POST", .body = "{}"});
  ASSERT_EQ(root.status, 200) << root.body;
  Response made =
      Fetch(s.base() + "/api/certs/create", {.method = "POST", .body = R"({"dns":["a.example"]})"});
  ASSERT_EQ(made.status, 200) << made.body;
  Response listed = Fetch(s.base() + "/api/certs");
  EXPECT_NE(listed.body.find(R"("domain":"a.example")"), std::string::npos) << listed.body;

  Response r = Delete(s, R"({"domain":"a.example"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status": "success"})");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(Exists(s.store() + "/a.example"));
  EXPECT_EQ(Fetch(s.base() + "/api/certs").body, "null");

  Response again = Delete(s, R"({"domain":"a.example"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Certificate not found\n");
  EXPECT_TRUE(Exists(s.store() + "/root/root.crt"));
}

TEST(DeleteEndpoint, MethodsAndPlainFiles) {
  Server s;
  MakeEntry(s.store(), "b.example");
  WriteFile(s.store() + "/plain", "a plain file of that name goes too");

  Response get = Fetch(s.base() + "/api/certs/delete");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
  EXPECT_TRUE(Exists(s.store() + "/b.example"));

  Response post = Delete(s, R"({"Domain":"b.example"})", "POST");
  EXPECT_EQ(post.status, 200) << post.body;
  EXPECT_FALSE(Exists(s.store() + "/b.example"));

  Response file = Delete(s, R"({"domain":"plain"})");
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_FALSE(Exists(s.store() + "/plain"));
}

TEST(DeleteEndpoint, NamesOutsideTheStoreRemoveNothing) {
  Server s;
  // Sentinels next to the store and one level up, where "..", "../etc" and
  // friends would lead.
  MakeEntry(s.dir(), "etc");
  WriteFile(s.dir() + "/sentinel", "stays");
  MakeEntry(s.store(), "kept.example");
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"empty name", R"({"domain":""})", 404, "Certificate not found\n"},
      {"no name", "{}", 404, "Certificate not found\n"},
      {"null body", "null", 404, "Certificate not found\n"},
      {"parent", R"({"domain":".."})", 404, "Certificate not found\n"},
      {"dot", R"({"domain":"."})", 404, "Certificate not found\n"},
      {"sibling", R"({"domain":"../etc"})", 404, "Certificate not found\n"},
      {"nested", R"({"domain":"kept.example/kept.example.key"})", 404, "Certificate not found\n"},
      {"absolute", R"({"domain":"/tmp"})", 404, "Certificate not found\n"},
      {"missing", R"({"domain":"sentinel"})", 404, "Certificate not found\n"},
      {"not JSON", "domain=kept.example", 400, "invalid JSON at byte 0: syntax error\n"},
      {"wrong type", R"({"domain":["kept.example"]})", 400,
       "invalid value for \"domain\": expected a string, got an array\n"},
      {"empty body", "", 400, "request body is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Delete(s, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(ReadFile(s.dir() + "/sentinel"), "stays");
    EXPECT_TRUE(Exists(s.dir() + "/etc/etc.key"));
    EXPECT_TRUE(Exists(s.store() + "/kept.example/kept.example.key"));
  }
}

// The request threads' stacks are small; a deeply nested value under an
// unknown key is still read past, and the server lives on.
TEST(DeleteEndpoint, DeeplyNestedBodyIsDecoded) {
  Server s;
  MakeEntry(s.store(), "deep.example");
  const size_t depth = 10000;
  Response r = Delete(s, R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
                             R"(,"domain":"deep.example"})");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_FALSE(Exists(s.store() + "/deep.example"));
  Response tooDeep = Delete(s, R"({"x":)" + std::string(100000, '[') + "}");
  EXPECT_EQ(tooDeep.status, 400);
  EXPECT_EQ(tooDeep.body, "invalid JSON at byte 12004: too deep\n");
  EXPECT_EQ(Fetch(s.base() + "/api/certs/delete").status, 405);
}

// With no store configured the name would be joined onto "" and reach the
// file-system root ("/etc" for "etc"); the deletion refuses instead.
TEST(DeleteEndpoint, RefusesWithoutStoreSetting) {
  Server s({.storeSetting = ""});
  Response r = Delete(s, R"({"domain":"tmp"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "certificate store not configured: CERTS_PATH is empty\n");
  EXPECT_TRUE(Exists("/tmp"));
}

}  // namespace
}  // namespace vantro::test

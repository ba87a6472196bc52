// /api/certs/download/ against the real binary; archives are read with unzip
// and Python's zipfile.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"


namespace vantro::test {
namespace {

void MakeEntry(const std::string& dir, const std::string& name, bool withKey = true) {
  ASSERT_EQ(Shell("mkdir -p '" + dir + "/" + name + "'"), 0);
  WriteFile(dir + "/" + name + "/" + name + ".crt", "certificate of " + name + "\n");
  if (withKey) WriteFile(dir + "/" + name + "/" + name + ".key", "key of " + name + "\n");
}

// Member names and contents as Python's zipfile reads them (CRC-checked).
std::string ZipMembers(const std::string& zipPath) {
  std::string out;
  EXPECT_EQ(Shell("python3 -c 'import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[1])\n"
                  "for i in z.infolist(): print(i.filename, repr(z.read(i)))' '" +
                      zipPath + "'",
                  &out),
            0)
      << out;
  return out;
}

TEST(DownloadEndpoint, ServesBundleUnderAnyPathBelowTheRoute) {
  Server s;
  MakeEntry(s.store(), "a.example");
  Response r = Fetch(s.base() + "/api/certs/download/?domain=a.example");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Disposition"), R"(attachment; filename="a.example-cert-key.zip")");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));

  const std::string zip = s.dir() + "/a.zip";
  WriteFile(zip, r.body);
  std::string out;
  EXPECT_EQ(Shell("unzip -t '" + zip + "'", &out), 0) << out;
  EXPECT_EQ(ZipMembers(zip),
            "a.example.crt b'certificate of a.example\\n'\n"
            "a.example.key b'key of a.example\\n'\n");

  // Any longer path, any method, a percent-encoded name: the same archive.
  for (const char* target : {"/api/certs/download/anything/else?domain=a.example",
                             "/api/certs/download/?domain=a%2Eexample&domain=other"}) {
    SCOPED_TRACE(target);
    Response same = Fetch(s.base() + target, {.method = "POST"});
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, r.body);
  }
}

TEST(DownloadEndpoint, RootBundleHoldsCertificateAndEncryptedKey) {
  Server s;
  Response made =
      Fetch(s.base() + "/api/certs/root", {.method = "POST", .body = R"({"KeyPassword":"pw"})"});
  ASSERT_EQ(made.status, 200) << made.body;
  Response r = Fetch(s.base() + "/api/certs/download/?domain=root");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), R"(attachment; filename="root-cert-key.zip")");
  const std::string zip = s.dir() + "/root.zip";
  WriteFile(zip, r.body);
  std::string listing;
  EXPECT_EQ(Shell("unzip -Z1 '" + zip + "'", &listing), 0);
  EXPECT_EQ(listing, "root.crt\nroot.key\n");
  std::string key;
  EXPECT_EQ(Shell("unzip -p '" + zip + "' root.key", &key), 0);
  EXPECT_EQ(key, ReadFile(s.store() + "/root/root.key"));
  EXPECT_TRUE(key.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  std::string crt;
  EXPECT_EQ(Shell("unzip -p '" + zip + "' root.crt", &crt), 0);
  EXPECT_EQ(crt, ReadFile(s.store() + "/root/root.crt"));
  // What was packed still opens: the key with its password, as the pair of
  // the certificate.
  const std::string unpacked = s.dir() + "/unpacked";
  EXPECT_EQ(Shell("mkdir '" + unpacked + "' && unzip -q '" + zip + "' -d '" + unpacked + "'"), 0);
  EXPECT_EQ(OpenSSL("pkey -in " + unpacked + "/root.key -passin pass:pw -pubout"),
            OpenSSL("x509 -in " + unpacked + "/root.crt -noout -pubkey"));
}

TEST(DownloadEndpoint, RefusalsInOrder) {
  Server s;
  // Where "../x" would lead from the store.
  MakeEntry(s.dir(), "x");
  struct Case {
    const char* target;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/certs/download/", 400, "domain parameter is required\n"},
      {"/api/certs/download/?domain=", 400, "domain parameter is required\n"},
      {"/api/certs/download/?other=a&domain", 400, "domain parameter is required\n"},
      {"/api/certs/download/?domain=missing.example", 404, "Certificate file not found\n"},
      {"/api/certs/download/?domain=../x", 404, "Certificate file not found\n"},
      {"/api/certs/download/?domain=..%2Fx", 404, "Certificate file not found\n"},
      {"/api/certs/download/?domain=..", 404, "Certificate file not found\n"},
      {"/api/certs/download/?domain=.", 404, "Certificate file not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Fetch(s.base() + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// A certificate name may hold a quote: the header stays one well-formed
// quoted-string.
TEST(DownloadEndpoint, QuotesInNameAreEscapedInFileName) {
  Server s;
  MakeEntry(s.store(), "we\"ird");
  Response r = Fetch(s.base() + "/api/certs/download/?domain=we%22ird");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), R"(attachment; filename="we\"ird-cert-key.zip")");
}

// With no store configured the paths would be relative to the working
// directory; the download refuses instead of serving whatever lies there.
TEST(DownloadEndpoint, RefusesWithoutStoreSetting) {
  Server s({.storeSetting = ""});
  MakeEntry(s.dir(), "a.example");
  Response r = Fetch(s.base() + "/api/certs/download/?domain=a.example");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "certificate store not configured: CERTS_PATH is empty\n");
}

}  // namespace
}  // namespace vantro::test

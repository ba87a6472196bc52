// What a 32-bit build (ARMv7) gets wrong first: times past 2038, and directory
// offsets and inode numbers wider than 32 bits (the listing reads the store
// with readdir). Meant for the armhf server under emulation (VANTRO_TEST_BINARY,
// VANTRO_TEST_WRAPPER), and just as valid natively. Many simultaneous
// connection threads are held by FaultConnection.ThousandIdleConnectionsWhileServing.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// "notAfter=Dec 17 12:00:00 2056 GMT" → the year.
int YearOf(const std::string& line) {
  size_t gmt = line.rfind(" GMT");
  if (gmt == std::string::npos || gmt < 4) return 0;
  return std::stoi(line.substr(gmt - 4, 4));
}

// One root valid for 30 years (not-after in the 2050s, past 2038 and past
// the UTCTime range) carries the whole chain: issuance under it, the listing's
// summary of such a certificate, and the download bundle.
TEST(WideValues, ThirtyYearRootIssuesListsAndDownloads) {
  Server s;
  Response root =
      Post(s, "/api/certs/root",
           R"({"CommonName":"Thirty Year Root","ValidityYears":30,"KeyPassword":"pw"})");
  ASSERT_EQ(root.status, 200) << root.body;
  const std::string rootCrt = s.store() + "/root/root.crt";
  const int from = YearOf(OpenSSL("x509 -in " + rootCrt + " -noout -startdate"));
  const int to = YearOf(OpenSSL("x509 -in " + rootCrt + " -noout -enddate"));
  EXPECT_EQ(to, from + 30);
  // notBefore still fits UTCTime; notAfter (2050 or later) needs GeneralizedTime.
  std::string der = OpenSSL("asn1parse -in " + rootCrt);
  size_t utc = der.find("prim: UTCTIME");
  size_t gen = der.find("prim: GENERALIZEDTIME");
  EXPECT_NE(utc, std::string::npos) << der;
  EXPECT_NE(gen, std::string::npos) << der;
  EXPECT_LT(utc, gen) << der;

  Response made = Post(s, "/api/certs/create",
                       R"({"dns":["wide.example"],"commonname":"wide.example","password":"pw"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string crt = s.store() + "/wide.example/wide.example.crt";
  const std::string key = s.store() + "/wide.example/wide.example.key";
  EXPECT_EQ(OpenSSL("verify -CAfile " + rootCrt + " " + crt), crt + ": OK\n");
  EXPECT_EQ(OpenSSL("pkey -in " + key + " -pubout"),
            OpenSSL("x509 -in " + crt + " -noout -pubkey"));

  // The listing summarises every certificate directory; a copy of the root
  // there shows its four-digit year in the 2050s.
  Shell("mkdir '" + s.store() + "/longroot' && cp '" + rootCrt + "' '" + s.store() +
        "/longroot/longroot.crt' && cp '" + key + "' '" + s.store() + "/longroot/longroot.key'");
  Response list = Fetch(s.base() + "/api/certs");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(R"("domain":"wide.example")"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"NotAfter\":\"" + std::to_string(to) + "-"), std::string::npos)
      << list.body;

  Response zip = Fetch(s.base() + "/api/certs/download/?domain=wide.example");
  ASSERT_EQ(zip.status, 200) << zip.body;
  const std::string path = s.dir() + "/wide.zip";
  WriteFile(path, zip.body);
  std::string out;
  EXPECT_EQ(Shell("unzip -tq '" + path + "'", &out), 0) << out;
  EXPECT_EQ(Shell("unzip -p '" + path + "' wide.example.crt", &out), 0);
  EXPECT_EQ(out, ReadFile(crt));
  EXPECT_EQ(Shell("unzip -p '" + path + "' wide.example.key", &out), 0);
  EXPECT_EQ(out, ReadFile(key));
}

}  // namespace
}  // namespace vantro::test

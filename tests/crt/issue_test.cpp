// Root loading and server issuance against a root made by this system.
#include <ctime>
#include <filesystem>

#include "config/config.h"
#include "tests/crt/encode_support.h"
#include "tests/crt/store_shims.h"

namespace vantro::crt {
namespace {

using encode_test::ScratchDir;

// A password-protected root is created once on disk, loaded back through LoadRootCertAndKey, and
// used to issue server certificates with CreateServerCert. Root() hands out the file paths and
// MustLoad() the loaded certificate and key, so tests share the files but each holds its own
// loaded copy. Loading prints to stdout, so each load runs inside a capture that has to be closed
// before the next begins. Issuance reads the real clock and random serials, so its results are
// checked by range and by openssl, not by fixed bytes.
constexpr const char* kPassword = "correct horse";

// One root for the whole file: 4096-bit generation is the slow part.
struct RootStore {
  // Lives as long as the store, which keeps the two files in place until the program ends.
  ScratchDir dir;
  std::string crt, key;
  RootStore() {
    vantro::config::Install({.certsPath = dir.path()});
    model::CreateRootCertRequest req;
    req.CommonName = "Issuing Root";
    req.Organization = {"Example"};
    req.ValidityYears = 10;
    req.KeyPassword = kPassword;
    auto r = CreateRootKeyCertificate(req);
    EXPECT_TRUE(r) << r.error();
    // The certificate directory is needed only while the root is created; loading takes explicit
    // paths, so the setting is withdrawn for the tests that follow.
    vantro::config::Install({});
    crt = dir / "root/root.crt";
    key = dir / "root/root.key";
  }
};
const RootStore& Root() {
  // Created on the first call, so a run that uses none of these tests does not pay for the key.
  static RootStore store;
  return store;
}

RootCA MustLoad() {
  testing::internal::CaptureStdout();
  auto root = LoadRootCertAndKey(Root().crt, Root().key, kPassword);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_TRUE(root) << root.error();
  return root ? std::move(*root) : RootCA{};
}

TEST(LoadRoot, PrintsThePathsAndReturnsTheRSAKey) {
  testing::internal::CaptureStdout();
  auto root = LoadRootCertAndKey(Root().crt, Root().key, kPassword);
  // Collected before the assertion, because a failed ASSERT returns at once and would leave the
  // capture running.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(out, Root().crt + " " + Root().key + "\n");
  EXPECT_EQ(EVP_PKEY_get_bits(root->key.get()), 4096);
  EXPECT_EQ(EVP_PKEY_get_base_id(root->key.get()), EVP_PKEY_RSA);
}

TEST(LoadRoot, FailureTexts) {
  ScratchDir dir;
  const std::string empty = dir / "empty", noPem = dir / "nopem", garbage = dir / "garbage.crt",
                    ecKey = dir / "ec.key";
  encode_test::WriteFile(empty, "");
  encode_test::WriteFile(noPem, "not a PEM file\n");
  // A proper PEM block around well-formed DER that is no certificate, so the failure comes from
  // the certificate parser and not from the PEM step.
  encode_test::WriteFile(garbage, EncodePEM("CERTIFICATE", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
  // An unencrypted key that reads correctly, so the load gets as far as the check of the key type.
  auto ec = encode_test::Run(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ecKey);
  ASSERT_EQ(ec.status, 0) << ec.output;

  const std::string& crt = Root().crt;
  const std::string& key = Root().key;
  struct Case {
    const char* name;
    std::string certFile, keyFile, password, error;
  } cases[] = {
      {"missing certificate file", dir / "none.crt", key, kPassword,
       "open " + (dir / "none.crt") + ": no such file or directory"},
      {"empty certificate file", empty, key, kPassword, "failed to parse CA certificate PEM"},
      {"certificate that does not parse", garbage, key, kPassword, ""},
      {"missing key file", crt, dir / "none.key", kPassword,
       "open " + (dir / "none.key") + ": no such file or directory"},
      {"key file without a PEM block", crt, noPem, kPassword, "failed to parse CA key PEM"},
      {"wrong password", crt, key, "wrong", "failed to decrypt CA key: pkcs8: incorrect password"},
      {"key that is not RSA", crt, ecKey, "", "CA key is not an RSA private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto r = LoadRootCertAndKey(c.certFile, c.keyFile, c.password);
    std::string out = testing::internal::GetCapturedStdout();
    // Both paths are printed in every case, even when the certificate file does not exist.
    EXPECT_EQ(out, c.certFile + " " + c.keyFile + "\n");
    ASSERT_FALSE(r);
    // No exact text is fixed for this case, only that the message comes from the x509 parser.
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().starts_with("x509: ")) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(IssueServer, VerifiesAndCarriesTheRequest) {
  RootCA root = MustLoad();
  ASSERT_TRUE(root.cert);
  model::CreateCertRequest req;
  req.CommonName = "web";
  req.OrganizationName = {"Org"};
  req.OrganizationUnit = {"Unit"};
  req.DNSNames = {"b.example.test", "a.example.test", "b.example.test"};
  // The clock is read on both sides of the call, so notBefore can be bounded without knowing the
  // exact second.
  const int64_t before = std::time(nullptr);
  auto der = CreateServerCert(*root.cert, root.key.get(), encode_test::ServerKey(), req);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(der) << der.error();
  auto cert = encode_test::Parse(*der);
  ASSERT_TRUE(cert);

  // Serial number: 128 random bits, positive (a leading 00 when the top bit is set).
  ASSERT_FALSE(cert->serial.empty());
  EXPECT_EQ(cert->serial[0] & 0x80, 0);
  // 16 random bytes plus the possible leading 00 make 17.
  EXPECT_LE(cert->serial.size(), 17u);
  EXPECT_GE(cert->serial.size(), 8u);  // 2^-64 chance of a false failure
  EXPECT_GE(cert->notBefore, before);
  EXPECT_LE(cert->notBefore, after);
  // The end is a year after a second clock read, which may fall in the next
  // second: any read between not-before and the call's return is right.
  bool yearAfterARead = false;
  // If notBefore is 100 and the call returned at 101, an end one year after 100 or after 101 is
  // accepted, and nothing else.
  for (int64_t t = cert->notBefore; t <= after; ++t) {
    yearAfterARead = yearAfterARead || cert->notAfter == AddYearsLocal(t, 1);
  }
  EXPECT_TRUE(yearAfterARead) << cert->notBefore << " " << cert->notAfter;
  EXPECT_EQ(encode_test::ToHex(cert->issuer), encode_test::ToHex(root.cert->subject));

  ScratchDir dir;
  encode_test::WriteFile(dir / "server.pem", EncodePEM("CERTIFICATE", *der));
  // No check time is given: the certificate starts now, so openssl's own clock is within its
  // validity.
  auto verify = encode_test::Run("openssl verify -purpose sslserver -CAfile " + Root().crt + " " +
                                 (dir / "server.pem"));
  EXPECT_EQ(verify.status, 0) << verify.output;
  std::string text = encode_test::OpensslText(*der);
  // The newline in the pattern shows that CN is the last attribute of the subject.
  EXPECT_NE(text.find("Subject: O = Org, OU = Unit, CN = web\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:b.example.test, DNS:a.example.test, DNS:b.example.test"),
            std::string::npos);
  EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);

  // Two issuances in the same second never share a serial number.
  auto again = CreateServerCert(*root.cert, root.key.get(), encode_test::ServerKey(), req);
  ASSERT_TRUE(again) << again.error();
  auto second = encode_test::Parse(*again);
  ASSERT_TRUE(second);
  EXPECT_NE(encode_test::ToHex(second->serial), encode_test::ToHex(cert->serial));
}

TEST(IssueServer, RefusesAKeyThatIsNotTheRoots) {
  RootCA root = MustLoad();
  ASSERT_TRUE(root.cert);
  model::CreateCertRequest req;
  req.DNSNames = {"x.test"};
  // The root's certificate with a foreign key: the mismatch must be noticed before anything is
  // signed, since such a certificate would not verify under the root.
  auto r = CreateServerCert(*root.cert, encode_test::OtherKey(), encode_test::ServerKey(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "x509: provided PrivateKey doesn't match parent's PublicKey");

  req.DNSNames = {"x.test",
                  "b\xc3\xbc"
                  "cher.test"};
  // The right key this time, so the call gets past the key match and stops at the second DNS name.
  auto ia5 = CreateServerCert(*root.cert, root.key.get(), encode_test::ServerKey(), req);
  ASSERT_FALSE(ia5);
  EXPECT_EQ(ia5.error(),
            "x509: \"b\xc3\xbc"
            "cher.test\" cannot be encoded as an IA5String");
}

}  // namespace
}  // namespace vantro::crt

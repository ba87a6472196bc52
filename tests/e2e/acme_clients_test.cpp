// Real ACME clients against the real server over HTTPS: certbot (standalone
// http-01) and lego (http-01, ECDSA and RSA account and certificate keys).
// Each obtained chain must verify with openssl against the root.
#include <gtest/gtest.h>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

void ExpectChainVerifies(const AcmeSetup& s, const std::string& leaf) {
  std::string out;
  int rc = Shell("openssl verify -CAfile '" + s.RootCert() + "' -untrusted '" + s.Intermediate() +
                     "' '" + leaf + "'",
                 &out);
  EXPECT_EQ(rc, 0) << out;
}

TEST(AcmeClients, CertbotObtainsAndRenewsWithHttp01) {
  AcmeSetup s = StartAcme();
  const std::string dir = MakeTempDir();
  const std::string common = "REQUESTS_CA_BUNDLE='" + s.TlsCert() + "' timeout 120 certbot --non-interactive " +
                             "--config-dir '" + dir + "/c' --work-dir '" + dir + "/w' --logs-dir '" + dir +
                             "/l' --server " + s.Directory() + " ";
  std::string out;
  int rc = Shell(common + "certonly --standalone --http-01-port " + std::to_string(s.http01Port) +
                     " --agree-tos --register-unsafely-without-email -d www.example.test -d nas.home.arpa",
                 &out);
  ASSERT_EQ(rc, 0) << out;
  const std::string live = dir + "/c/live/www.example.test/";
  ExpectChainVerifies(s, live + "cert.pem");
  // The chain served is leaf then intermediate, never the root.
  EXPECT_EQ(OpenSSL("x509 -in '" + live + "chain.pem' -noout -fingerprint -sha256"),
            OpenSSL("x509 -in '" + s.Intermediate() + "' -noout -fingerprint -sha256"));
  std::string text = OpenSSL("x509 -in '" + live + "cert.pem' -noout -ext subjectAltName");
  EXPECT_NE(text.find("DNS:www.example.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:nas.home.arpa"), std::string::npos) << text;
  const std::string firstSerial = OpenSSL("x509 -in '" + live + "cert.pem' -noout -serial");

  rc = Shell(common + "renew --force-renewal --no-random-sleep-on-renew --standalone --http-01-port " + std::to_string(s.http01Port), &out);
  ASSERT_EQ(rc, 0) << out;
  ExpectChainVerifies(s, live + "cert.pem");
  EXPECT_NE(OpenSSL("x509 -in '" + live + "cert.pem' -noout -serial"), firstSerial);
  Shell("rm -rf '" + dir + "'");
}

TEST(AcmeClients, LegoObtainsWithEcdsaAndRsaKeys) {
  AcmeSetup s = StartAcme("ACME_CERT_DAYS=30\n");
  for (const char* keyType : {"ec256", "rsa2048"}) {
    SCOPED_TRACE(keyType);
    const std::string dir = MakeTempDir();
    std::string out;
    int rc = Shell("LEGO_CA_CERTIFICATES='" + s.TlsCert() + "' timeout 120 lego --path '" + dir +
                       "' --server " + s.Directory() + " --accept-tos --email admin@example.test" +
                       " --key-type " + keyType + " --domains lego.example.test --http --http.port :" +
                       std::to_string(s.http01Port) + " run",
                   &out);
    ASSERT_EQ(rc, 0) << out;
    const std::string leaf = dir + "/certificates/lego.example.test.crt";
    ExpectChainVerifies(s, leaf);
    std::string text = OpenSSL("x509 -in '" + leaf + "' -noout -text");
    EXPECT_NE(text.find(std::string(keyType) == "ec256" ? "id-ecPublicKey" : "rsaEncryption"),
              std::string::npos);
    // ACME_CERT_DAYS: 30 days and the minute of clock slack.
    time_t notBefore = ParseOpenSSLTime(OpenSSL("x509 -in '" + leaf + "' -noout -startdate"));
    time_t notAfter = ParseOpenSSLTime(OpenSSL("x509 -in '" + leaf + "' -noout -enddate"));
    EXPECT_EQ(notAfter - notBefore, 30 * 86400 + 60);
    Shell("rm -rf '" + dir + "'");
  }
}

}  // namespace
}  // namespace vantro::test

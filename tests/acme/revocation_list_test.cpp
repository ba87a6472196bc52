// The intermediate's CRL is its only revocation list: a revocation re-signs
// it, and the revoked.json of an older store moves into the first CRL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "acme/internal.h"
#include "config/config.h"
#include "tests/crt/encode_support.h"

namespace vantro::acme::internal {
namespace {

using encode_test::ReadText;
using encode_test::ScratchDir;
using encode_test::WriteFile;

// An ECDSA intermediate like the one Enable makes, good for signing CRLs.
Issuer TestIntermediate() {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  crt::IssuanceTemplate t;
  t.serialMagnitude = {0x01};
  t.commonName = "Test ACME Intermediate";
  t.notBefore = std::time(nullptr) - 60;
  t.notAfter = t.notBefore + 86400 * 365;
  t.keyUsage = 0x60;
  t.isCA = true;
  auto der = crt::EncodeCertificate(t, key.get(), nullptr, key.get());
  EXPECT_TRUE(der);
  auto cert = crt::ParseCertificateDER(*der);
  Issuer issuer;
  issuer.cert = std::move(*cert);
  issuer.signer = std::make_shared<const ca::Issuer>(issuer.cert, key, ca::CrlOf::kAcme);
  return issuer;
}

TEST(AcmeRevocationList, OldListMovesIntoTheFirstCrl) {
  ScratchDir store;
  vantro::config::Install({.certsPath = store.path()});
  ASSERT_EQ(::mkdir((store / "root").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((store / "root/acme").c_str(), 0700), 0);
  WriteFile(store / "root/acme/revoked.json",
            R"([{"serial":"0a0b0c","revokedAt":1700000000,"reason":1},)"
            R"({"serial":"0d0e","revokedAt":1700000100},{"serial":"zz","revokedAt":1}])");
  // Before the intermediate signs anything, the old list still answers.
  EXPECT_TRUE(IsRevoked("0a0b0c"));
  EXPECT_FALSE(IsRevoked("0f"));

  const Issuer issuer = TestIntermediate();
  const int64_t before = Now();
  ASSERT_TRUE(RecordRevocation(issuer, "0f10", 4));
  auto twice = RecordRevocation(issuer, "0a0b0c", 1);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().type, "alreadyRevoked");
  EXPECT_EQ(twice.error().status, 400);

  auto der = ca::LoadCrl(ca::Files(), ca::CrlOf::kAcme);
  ASSERT_TRUE(der && *der);
  auto crl = crt::ParseCRL(**der);
  ASSERT_TRUE(crl);
  // Numbered after every CRL the old code signed (it used the current second).
  EXPECT_GE(crl->number, before + 1);
  EXPECT_EQ(crl->nextUpdate - crl->thisUpdate, 7 * 86400);
  ASSERT_EQ(crl->revoked.size(), 3u);  // the unreadable serial is dropped
  EXPECT_EQ(crl->revoked[0].serial, (crt::Bytes{0x0a, 0x0b, 0x0c}));
  EXPECT_EQ(crl->revoked[0].date, 1700000000);
  EXPECT_EQ(crl->revoked[0].reason, crt::kReasonKeyCompromise);
  EXPECT_EQ(crl->revoked[1].reason, crt::kReasonUnspecified);
  EXPECT_EQ(crl->revoked[2].serial, (crt::Bytes{0x0f, 0x10}));
  EXPECT_EQ(crl->revoked[2].reason, crt::kReasonSuperseded);
  EXPECT_TRUE(IsRevoked("0d0e"));
  EXPECT_TRUE(IsRevoked("0f10"));

  struct stat st {};
  EXPECT_NE(::stat((store / "root/acme/revoked.json").c_str(), &st), 0);
  EXPECT_NE(ReadText(store / "root/acme/revoked.json.migrated").find("0a0b0c"), std::string::npos);
  vantro::config::Install({});
}

}  // namespace
}  // namespace vantro::acme::internal

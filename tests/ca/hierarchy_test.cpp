// The issuing hierarchy without HTTP: a real root in a temporary store, its
// intermediates (creation, rollover, lock and unlock), the root taken offline
// and brought back for one act, and the key files' strength, judged by
// openssl.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "ca/ca.h"
#include "config/config.h"
#include "crt/crt.h"
#include "tests/crt/encode_support.h"

namespace vantro::ca {
namespace {

using encode_test::ReadText;
using encode_test::ScratchDir;
using encode_test::WriteFile;

encode_test::CommandResult Shell(const std::string& command) { return encode_test::Run(command); }

constexpr const char* kRootPassword = "root secret";

class Hierarchy : public ::testing::Test {
 protected:
  void SetUp() override {
    vantro::config::Install({.certsPath = dir_.path()});
    LockIssuing();
    model::CreateRootCertRequest root;
    root.CommonName = "Hierarchy Test Root";
    root.KeyPassword = kRootPassword;
    root.ValidityYears = 10;
    root.PermittedDNSDomains = {"example.test"};
    ASSERT_TRUE(CreateRoot(Files(), root));
    WriteFile(Tmp("root.pem"), *Files().ReadRootCertificate());
  }
  void TearDown() override {
    LockIssuing();
    vantro::config::Install({});
  }

  std::string Tmp(const std::string& name) { return tmp_ / name; }

  NewIntermediate Create(crt::KeyType type = crt::KeyType::kEcdsaP256) {
    auto root = UnlockRootForAct(Files(), kRootPassword, std::nullopt);
    EXPECT_TRUE(root) << root.error();
    IntermediateRequest request;
    request.keyType = type;
    auto made = CreateIntermediate(Files(), *root, kRootPassword, request);
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  // A leaf for name through the issuer issuance would use now.
  Result<Bytes> Leaf(const std::string& name, std::optional<std::string_view> password = {}) {
    auto issuer = IssuingIssuer(Files(), password);
    if (!issuer) return Fail(issuer.error());
    model::CreateCertRequest request;
    request.DNSNames = {name};
    request.KeyType = "ecdsa-p256";
    auto profile = ProfileOf(request, crt::KeyType::kEcdsaP256);
    if (!profile) return Fail(profile.error());
    auto issued = IssueServer(*issuer, *profile);
    if (!issued) return Fail(issued.error().error);
    return issued->der;
  }

  // openssl verify of leaf against the root, with intermediate as untrusted.
  encode_test::CommandResult Verify(const Bytes& leaf, const std::string& intermediatePem,
                                    const std::string& extra = "") {
    WriteFile(Tmp("leaf.pem"), crt::EncodePEM("CERTIFICATE", leaf));
    WriteFile(Tmp("int.pem"), intermediatePem);
    return Shell("openssl verify -x509_strict -CAfile " + Tmp("root.pem") + " -untrusted " +
                 Tmp("int.pem") + " " + extra + " " + Tmp("leaf.pem"));
  }

  ScratchDir dir_, tmp_;
};

TEST_F(Hierarchy, IntermediateSignsLeavesThatVerifyInThreeLevels) {
  const NewIntermediate made = Create();
  EXPECT_EQ(made.keyPassword.size(), 43u);  // 256 random bits, base64url
  EXPECT_EQ(IssuingState(Files()), "ready");

  // The password is optional now: the intermediate signs, not the root.
  auto leaf = Leaf("www.example.test");
  ASSERT_TRUE(leaf) << leaf.error();
  auto verified = Verify(*leaf, made.certPem);
  EXPECT_EQ(verified.status, 0) << verified.output;

  WriteFile(Tmp("i.pem"), made.certPem);
  auto text = Shell("openssl x509 -noout -text -in " + Tmp("i.pem")).output;
  EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_NE(text.find("DNS:example.test"), std::string::npos) << "root's constraints inherited";
  EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);
  // The inherited constraints bind: a name outside is refused before signing.
  EXPECT_FALSE(Leaf("www.elsewhere.test"));

  // Its key is encrypted, 0600, and opens with the password shown once.
  const std::string keyFile = dir_ / ("root/issuing/" + made.id + "/key.pem");
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto opened = Shell("openssl pkey -noout -in " + keyFile + " -passin pass:" + made.keyPassword);
  EXPECT_EQ(opened.status, 0) << opened.output;

  // Its own CRL exists from the start, with a week's lifetime.
  auto crl = LoadCrl(Files(), CrlOf::Intermediate(made.id));
  ASSERT_TRUE(crl && *crl);
  auto parsed = crt::ParseCRL(**crl);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nextUpdate - parsed->thisUpdate, kIntermediateCrlLifetimeSeconds);
}

TEST_F(Hierarchy, LockedIntermediateAsksForAPasswordAndOpensWithEither) {
  const NewIntermediate made = Create();
  LockIssuing();  // a restart
  EXPECT_EQ(IssuingState(Files()), "locked");
  auto locked = IssuingIssuer(Files(), std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::kUnavailable);
  EXPECT_FALSE(OnlineIssuer(Files()));

  auto wrong = IssuingIssuer(Files(), "not it");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kWrongPassword);
  EXPECT_EQ(IssuingState(Files()), "locked");

  // The key password itself (a password file), or the root password (a login).
  EXPECT_FALSE(UnlockIssuing(Files(), "not the key password"));
  ASSERT_TRUE(UnlockIssuing(Files(), made.keyPassword));
  EXPECT_TRUE(OnlineIssuer(Files()));
  LockIssuing();
  ASSERT_TRUE(UnlockIssuingWithRootPassword(Files(), kRootPassword));
  EXPECT_EQ(IssuingState(Files()), "ready");
  auto shown = IssuingKeyPassword(Files(), kRootPassword);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, made.keyPassword);
}

TEST_F(Hierarchy, RolloverKeepsTheOldOneRevokingWhatItIssued) {
  const NewIntermediate first = Create();
  auto oldLeaf = Leaf("old.example.test");
  ASSERT_TRUE(oldLeaf);
  const NewIntermediate second = Create(crt::KeyType::kRsa2048);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(second.keyPassword, first.keyPassword) << "one password file opens both";
  auto newLeaf = Leaf("new.example.test");
  ASSERT_TRUE(newLeaf);
  EXPECT_EQ(Verify(*newLeaf, second.certPem).status, 0);

  auto list = Intermediates(Files());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first.id);
  EXPECT_FALSE((*list)[0].current);
  EXPECT_TRUE((*list)[1].current);

  // The old leaf's revocation goes to the old intermediate's CRL.
  auto oldCert = crt::ParseCertificateDER(*oldLeaf);
  ASSERT_TRUE(oldCert);
  auto issuer = IssuerOf(Files(), **oldCert, std::nullopt);
  ASSERT_TRUE(issuer) << issuer.error();
  EXPECT_EQ(issuer->Crl(), CrlOf::Intermediate(first.id));
  ASSERT_TRUE(Revoke(Files(), *issuer, (*oldCert)->serial, 1, std::time(nullptr),
                     kIntermediateCrlLifetimeSeconds));

  auto rootCrl = LoadCrl(Files(), CrlOf::kRoot);
  auto oldCrl = LoadCrl(Files(), CrlOf::Intermediate(first.id));
  ASSERT_TRUE(oldCrl && *oldCrl);
  // The root signs a CRL of its own first (none was signed yet).
  auto root = UnlockRootForAct(Files(), kRootPassword, std::nullopt);
  ASSERT_TRUE(root);
  ASSERT_TRUE(RefreshCrlIfStale(Files(), *root, std::time(nullptr)));
  rootCrl = LoadCrl(Files(), CrlOf::kRoot);
  ASSERT_TRUE(rootCrl && *rootCrl);
  WriteFile(Tmp("crls.pem"),
            crt::EncodePEM("X509 CRL", **rootCrl) + crt::EncodePEM("X509 CRL", **oldCrl));
  auto revoked = Verify(*oldLeaf, first.certPem, "-crl_check_all -CRLfile " + Tmp("crls.pem"));
  EXPECT_NE(revoked.status, 0);
  EXPECT_NE(revoked.output.find("certificate revoked"), std::string::npos) << revoked.output;

  // Revoking the first intermediate through the root: the current one stays.
  ASSERT_TRUE(RevokeIntermediate(Files(), *root, first.id, 1, std::time(nullptr)));
  list = Intermediates(Files());
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].revoked);
  EXPECT_TRUE((*list)[1].current);
}

TEST_F(Hierarchy, OfflineRootLeavesNoKeyAndComesBackForOneAct) {
  auto early = TakeRootOffline(Files(), kRootPassword);
  ASSERT_FALSE(early) << "refused while the root signs every issuance";
  EXPECT_EQ(early.error().kind(), ErrorKind::kInvalidInput);
  const NewIntermediate made = Create();

  auto exported = ExportRootKey(Files(), kRootPassword);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(IsStrongKeyFile(*exported));
  WriteFile(Tmp("export.pem"), *exported);
  auto params = Shell("openssl asn1parse -in " + Tmp("export.pem")).output;
  EXPECT_NE(params.find(":0927C0"), std::string::npos) << "600000 iterations\n" << params;
  EXPECT_EQ(Shell("openssl pkey -noout -in " + Tmp("export.pem") +
                  " -passin 'pass:" + std::string(kRootPassword) + "'")
                .status,
            0);
  EXPECT_FALSE(ExportRootKey(Files(), "wrong"));

  EXPECT_EQ(TakeRootOffline(Files(), "wrong").error().kind(), ErrorKind::kWrongPassword);
  ASSERT_TRUE(TakeRootOffline(Files(), kRootPassword));
  EXPECT_TRUE(RootOffline(Files()));
  // No key of the root in any file of the store.
  auto rootKey = crt::DecodeFirstPEM(*exported);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadText(entry.path());
    EXPECT_EQ(text.find(*exported), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().filename(), "root.key");
  }
  // The root's CRL now lasts a year.
  auto crl = crt::ParseCRL(**LoadCrl(Files(), CrlOf::kRoot));
  ASSERT_TRUE(crl);
  EXPECT_EQ(crl->nextUpdate - crl->thisUpdate, kOfflineRootCrlLifetimeSeconds);

  // Issuance goes on; the password is checked against the wrapped key password.
  EXPECT_TRUE(Leaf("after.example.test"));
  EXPECT_TRUE(CheckRootPassword(Files(), kRootPassword));
  EXPECT_EQ(CheckRootPassword(Files(), "wrong").error().kind(), ErrorKind::kWrongPassword);

  // Root-only acts: refused without the key, refused with another key,
  // accepted with the exported one.
  auto without = UnlockRootForAct(Files(), kRootPassword, std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind(), ErrorKind::kInvalidInput);
  auto otherKey = crt::GenerateKey(crt::KeyType::kRsa2048);
  ASSERT_TRUE(otherKey);
  auto otherPem = EncryptKeyPem(otherKey->get(), kRootPassword);
  ASSERT_TRUE(otherPem);
  auto other = UnlockRootForAct(Files(), kRootPassword, *otherPem);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(UnlockRootForAct(Files(), "wrong", *exported).error().kind(),
            ErrorKind::kWrongPassword);
  auto root = UnlockRootForAct(Files(), kRootPassword, *exported);
  ASSERT_TRUE(root) << root.error();
  IntermediateRequest request;
  auto next = CreateIntermediate(Files(), *root, kRootPassword, request);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(Files().HasRootKey()) << "the uploaded key is never written";
}

TEST_F(Hierarchy, RekeyWritesStrongParametersAndRewrapsUnderANewPassword) {
  const NewIntermediate made = Create();
  EXPECT_FALSE(IsStrongKeyFile(*Files().ReadRootKey())) << "a root made as before keeps them";
  ASSERT_EQ(RekeyRoot(Files(), "wrong", std::nullopt).error().kind(), ErrorKind::kWrongPassword);
  ASSERT_TRUE(RekeyRoot(Files(), kRootPassword, "new root secret"));
  EXPECT_TRUE(IsStrongKeyFile(*Files().ReadRootKey()));
  EXPECT_EQ(CheckRootPassword(Files(), kRootPassword).error().kind(), ErrorKind::kWrongPassword);
  EXPECT_TRUE(CheckRootPassword(Files(), "new root secret"));
  EXPECT_TRUE(UnlockRoot(Files(), "new root secret"));
  LockIssuing();
  EXPECT_FALSE(UnlockIssuingWithRootPassword(Files(), kRootPassword));
  ASSERT_TRUE(UnlockIssuingWithRootPassword(Files(), "new root secret"));
  // The export of a strong file is the stored file itself.
  EXPECT_EQ(*ExportRootKey(Files(), "new root secret"), *Files().ReadRootKey());
}

}  // namespace
}  // namespace vantro::ca

// ca without HTTP: the issuance pipeline with a test issuer and a temporary
// store, the store's records, and the one CRL encoder for every issuer kind,
// judged by openssl.
#include "ca/ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "crt/crt.h"
#include "tests/crt/encode_support.h"

namespace vantro::ca {
namespace {

using encode_test::ScratchDir;
using encode_test::WriteFile;

// A CA certificate made here, with or without a subjectKeyIdentifier, and the
// issuer that signs with its key.
struct TestCa {
  // Shared with every Issuer made from it, so an Issuer stays usable after the TestCa is gone.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<const crt::Certificate> cert;
  // For tests that issue certificates; the CRL test builds its Issuer itself, since it must choose
  // which CRL record is used.
  Issuer issuer() const { return Issuer(cert, key, CrlOf::kRoot); }
};

std::shared_ptr<EVP_PKEY> NewKey(bool ec) {
  // The last argument is variadic: a curve name for EC, a bit count for RSA. The count must be a
  // size_t, because OpenSSL reads it as one and a plain int would not be converted.
  EVP_PKEY* k = ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Through our encoder: a CA always carries its key identifier.
TestCa CaWithKeyId(bool ec, std::vector<std::string> permitted = {}) {
  TestCa ca;
  ca.key = NewKey(ec);
  crt::IssuanceTemplate t;
  t.serialMagnitude = {0x11, 0x22};
  t.commonName = ec ? "EC Test CA" : "RSA Test CA";
  // Starts a minute in the past, so the CA is already valid when the test uses it.
  t.notBefore = std::time(nullptr) - 60;
  t.notAfter = t.notBefore + 10 * 365 * 86400;
  t.keyUsage = 0x61;
  t.isCA = true;
  t.permittedDNSDomains = std::move(permitted);
  // Self-signed: there is no issuer certificate, and the CA's own key is both the certified and
  // the signing one.
  auto der = crt::EncodeCertificate(t, ca.key.get(), nullptr, ca.key.get());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  EXPECT_TRUE(der) << (der ? "" : der.error());
  auto parsed = crt::ParseCertificateDER(*der);
  EXPECT_TRUE(parsed);
  ca.cert = std::move(*parsed);
  return ca;
}

// Through OpenSSL: a CA certificate without subjectKeyIdentifier, as some
// imported roots are.
TestCa CaWithoutKeyId() {
  TestCa ca;
  ca.key = NewKey(false);
  X509* x = X509_new();
  // Versions count from zero, so 2 means version 3, the one that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("No SKI CA"), -1, -1, 0);
  // Issuer and subject are the same name, which makes this a root.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, ca.key.get());
  X509_EXTENSION* bc =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  // OpenSSL adds a copy at the end of the list, so the extension made here is still ours to free.
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  // Signing comes last, because the signature covers every field set above.
  X509_sign(x, ca.key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer, which must be released with OPENSSL_free.
  // It returns a negative number on failure; max turns that into an empty range.
  const int n = i2d_X509(x, &out);
  crt::Bytes der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  X509_free(x);
  auto parsed = crt::ParseCertificateDER(der);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  // Checks the premise of this helper: without it the CRL test below could pass without ever
  // trying a CA that lacks the identifier.
  EXPECT_FALSE(crt::SubjectKeyIdOf(**parsed));
  ca.cert = std::move(*parsed);
  return ca;
}

// Points the store at an empty directory for each test through the environment. No root directory
// is made here, so tests that write below it create it first.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CERTS_PATH", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("CERTS_PATH"); }
  ScratchDir dir_;
};

model::CreateCertRequest Request(std::vector<std::string> names) {
  model::CreateCertRequest r;
  r.CommonName = "pipeline";
  r.DNSNames = std::move(names);
  r.KeyType = "ecdsa-p256";
  r.ValidityDays = 30;
  return r;
}

// Follows one request through the whole pipeline: check, profile, issuance, record. Each step
// takes the result of the one before.
TEST_F(StoreFixture, PipelineIssuesVerifiesAndRecordsOnce) {
  const TestCa ca = CaWithKeyId(true);
  // An IP address may stand in the same list as the DNS names.
  auto request = Request({"svc.example", "10.1.2.3"});
  auto keyType = crt::CheckCertRequest(request);
  ASSERT_TRUE(keyType) << keyType.error();
  auto profile = ProfileOf(request, *keyType);
  ASSERT_TRUE(profile);
  auto issued = IssueServer(ca.issuer(), *profile);
  ASSERT_TRUE(issued) << issued.error().error;

  // The serial handed back is the one in the certificate.
  auto cert = crt::ParseCertificateDER(issued->der);
  ASSERT_TRUE(cert);
  // Compared as decimal numbers, so a leading zero octet in one of the two forms would make no
  // difference.
  EXPECT_EQ(crt::DecimalFromBigEndian((*cert)->serial), crt::DecimalFromBigEndian(issued->serial));
  // The 30 days asked for are exactly 2592000 seconds between the two dates.
  EXPECT_EQ((*cert)->notAfter - (*cert)->notBefore, 30 * 86400);
  EXPECT_TRUE(crt::IsIssuedBy(issued->der, ca.cert->der));

  ASSERT_TRUE(RecordNew(Files(), "svc.example", *issued));
  struct stat st {};
  // The entry's name serves as both directory and file stem, and the private key in it is readable
  // by its owner only.
  ASSERT_EQ(::stat((dir_ / "svc.example/svc.example.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = Files().ListCertificates();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"svc.example"});
  auto pair = Files().ReadCertificatePair("svc.example");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->cert, crt::EncodePEM("CERTIFICATE", issued->der));

  // A second record under the same name changes nothing.
  auto again = RecordNew(Files(), "svc.example", *issued);
  ASSERT_FALSE(again);
  // kEntry says that the entry as a whole was refused, not one of the pair's files.
  EXPECT_EQ(again.error().part, PairPart::kEntry);
  EXPECT_EQ(again.error().error.text(), "certificate already exists");
  auto after = Files().ReadCertificatePair("svc.example");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->key, pair->key);
}

TEST_F(StoreFixture, NameConstraintsRefuseBeforeAKeyIsMade) {
  const TestCa ca = CaWithKeyId(false, {"home.arpa"});
  // The key type is passed directly, so the refusal comes from the CA's constraint and not from
  // the earlier request check.
  auto profile = ProfileOf(Request({"svc.example"}), crt::KeyType::kEcdsaP256);
  ASSERT_TRUE(profile);
  auto issued = IssueServer(ca.issuer(), *profile);
  ASSERT_FALSE(issued);
  // The step tells callers where issuance stopped: svc.example lies outside home.arpa, so it ends
  // at the names.
  EXPECT_EQ(issued.error().step, Step::kNames);
  EXPECT_EQ(issued.error().error.kind(), ErrorKind::kInvalidInput);
  auto inside = ProfileOf(Request({"nas.home.arpa"}), crt::KeyType::kEcdsaP256);
  // The same CA accepts a name below home.arpa, which shows that the refusal was about the name
  // alone.
  EXPECT_TRUE(IssueServer(ca.issuer(), *inside));
}

// A request in each form a client may send it, the older subject
// emailAddress read as the address, and the entry recorded without a key.
TEST_F(StoreFixture, RequestsInEveryFormAreSignedAndRecordedWithoutKey) {
  // The openssl program makes the request, so the parser is tried on input from another encoder.
  // The DER file is converted from the PEM one, so both hold the same request.
  auto made = encode_test::Run(
      "cd " + dir_.path() +
      " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 "
      "-nodes -keyout k.pem -out r.pem -subj '/CN=Mail User/emailAddress=mu@home.example' && "
      "openssl req -in r.pem -outform DER -out r.der");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string pem = encode_test::ReadText(dir_ / "r.pem");
  const std::string der = encode_test::ReadText(dir_ / "r.der");
  // Turns the labels into BEGIN NEW CERTIFICATE REQUEST and its END. The first "END " found is the
  // real one, since Base64 text has no spaces.
  std::string newLabel = pem;
  newLabel.replace(newLabel.find("BEGIN "), 6, "BEGIN NEW ");
  newLabel.replace(newLabel.find("END "), 4, "END NEW ");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"PEM", pem, true},
      {"PEM with a NEW label", newLabel, true},
      {"PEM after white space", "\n  " + pem, true},
      {"DER", der, true},
      {"DER with a byte after it", der + "x", false},
      {"a truncated DER", der.substr(0, der.size() - 1), false},
      {"another PEM label", "-----BEGIN CERTIFICATE-----\n" + pem.substr(pem.find('\n') + 1),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadCertRequest(c.text);
    ASSERT_EQ(read.has_value(), c.ok);
    // Every unreadable form gives the same message, whatever was wrong with it.
    if (!c.ok) {
      EXPECT_EQ(read.error().text(), "the request is not a PKCS #10 certificate request");
      continue;
    }
    EXPECT_EQ(read->commonName, "Mail User");
    // The address stands only in the subject, so it must be found there; it must not turn up among
    // the DNS names.
    EXPECT_EQ(read->emails, std::vector<std::string>{"mu@home.example"});
    EXPECT_TRUE(read->dnsNames.empty());
  }

  auto csr = ReadCertRequest(pem);
  ASSERT_TRUE(csr);
  auto profile = ProfileForRequest(*csr, Profile::kEmail, 0, false);
  ASSERT_TRUE(profile) << profile.error();
  // No entry name was given, so the common name, with its space, becomes the name in the store.
  EXPECT_EQ(profile->entry, "Mail User");
  const TestCa ca = CaWithKeyId(false);
  // Certifies the public key from the request; the private key stays with the client, so
  // issued->key is null.
  auto issued = IssueForKey(ca.issuer(), *profile, csr->publicKey.get());
  ASSERT_TRUE(issued) << issued.error().error;
  EXPECT_FALSE(issued->key);
  const std::string text = encode_test::OpensslText(issued->der);
  EXPECT_NE(text.find("E-mail Protection"), std::string::npos) << text;
  EXPECT_NE(text.find("email:mu@home.example"), std::string::npos) << text;
  ASSERT_TRUE(RecordNew(Files(), profile->entry, *issued));
  struct stat st {};
  // stat has to fail here: no key file is written, not even an empty one.
  EXPECT_NE(::stat((dir_ / "Mail User/Mail User.key").c_str(), &st), 0);
  auto pair = Files().ReadCertificatePair("Mail User");
  ASSERT_TRUE(pair) << pair.error();
  // A missing key reads back as an empty string and is not an error, so callers must test for it
  // before they use the pair.
  EXPECT_EQ(pair->key, "");
  EXPECT_EQ(pair->cert, crt::EncodePEM("CERTIFICATE", issued->der));

  // The same key under a CA whose purposes leave e-mail out: refused before signing.
  crt::IssuanceTemplate caTmpl;
  // Made only for the purpose check below; nothing is issued under it. It reuses the other CA's
  // key, as the check concerns the certificate's purposes.
  caTmpl.commonName = "TLS only";
  caTmpl.isCA = true;
  caTmpl.keyUsage = 0x60;
  caTmpl.extKeyUsage = {crt::kServerAuth, crt::kClientAuth};
  auto tlsOnly = crt::ParseCertificateDER(
      *crt::EncodeCertificate(caTmpl, ca.key.get(), nullptr, ca.key.get()));
  ASSERT_TRUE(tlsOnly);
  // Works on the CA certificate and the template alone, before any signature, so a refusal costs
  // nothing and leaves nothing behind.
  auto refused = CheckPurposes(**tlsOnly, profile->tmpl);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the CA certificate's extended key usage does not include emailProtection");
  EXPECT_TRUE(CheckPurposes(*ca.cert, profile->tmpl));  // no extension: no limit
}

TEST_F(StoreFixture, RenewalKeepsNamesAndLifetimeAndReplacesThePair) {
  ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0);  // a replacement is made under it
  const TestCa ca = CaWithKeyId(true);
  auto first =
      IssueServer(ca.issuer(), *ProfileOf(Request({"r.example"}), crt::KeyType::kEcdsaP256));
  ASSERT_TRUE(first);
  ASSERT_TRUE(RecordNew(Files(), "r.example", *first));
  auto old = crt::ParseCertificateDER(first->der);
  // The profile is read from the old certificate, so a renewal does not need the first request.
  auto profile = RenewalProfileOf(**old);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->keyType, crt::KeyType::kEcdsaP256);
  auto next = IssueServer(ca.issuer(), *profile);
  ASSERT_TRUE(next);
  // The counterpart of RecordNew: it needs an existing entry and replaces its pair, where
  // RecordNew refuses one.
  ASSERT_TRUE(RecordRenewal(Files(), "r.example", *next));
  auto renewed = crt::ParseCertificateDER(next->der);
  // The lengths are compared and not the dates, since the new period starts at the time of
  // renewal.
  EXPECT_EQ((*renewed)->notAfter - (*renewed)->notBefore, (*old)->notAfter - (*old)->notBefore);
  EXPECT_NE(next->serial, first->serial);
  auto pair = Files().ReadCertificatePair("r.example");
  EXPECT_EQ(pair->cert, crt::EncodePEM("CERTIFICATE", next->der));
  // A renewal never creates an entry; an unknown name is kNotFound.
  auto gone = RecordRenewal(Files(), "missing.example", *next);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().error.kind(), ErrorKind::kNotFound);
}

// One encoder for every issuer: openssl reads each CRL, verifies it under its
// CA, and finds the authority key identifier RFC 5280, 5.2.1 requires (the
// SKI when the CA has one, else method 1 over its key).
TEST_F(StoreFixture, CrlOfEveryIssuerKindPassesOpenssl) {
  struct Case {
    const char* name;
    TestCa ca;
    CrlOf whose;
  };
  // Covers both key types and both sources of the authority key identifier. The last member picks
  // the CRL record that is written.
  Case cases[] = {
      {"RSA root with key id", CaWithKeyId(false), CrlOf::kRoot},
      {"ECDSA intermediate with key id", CaWithKeyId(true), CrlOf::kAcme},
      {"RSA CA without key id", CaWithoutKeyId(), CrlOf::kRoot},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases write the root's CRL and all revoke the same serials, so in a shared store the
    // later ones would meet kAlreadyExists. The store goes away at the end of each round, so the
    // variable is set back after the loop.
    ScratchDir store;
    ::setenv("CERTS_PATH", store.path().c_str(), 1);
    // CRLs are kept below root, which no call in this test creates.
    ASSERT_EQ(::mkdir((store / "root").c_str(), 0755), 0);
    const Issuer issuer(c.ca.cert, c.ca.key, c.whose);
    const int64_t now = std::time(nullptr);
    ASSERT_TRUE(Revoke(Files(), issuer, crt::Bytes{0x0a, 0x0b}, crt::kReasonKeyCompromise, now));
    // A reason only ACME clients give (affiliationChanged), and none.
    ASSERT_TRUE(Revoke(Files(), issuer, crt::Bytes{0x0c}, 3, now));
    ASSERT_TRUE(Revoke(Files(), issuer, crt::Bytes{0x0d}, crt::kReasonUnspecified, now));
    // Serial 0c was revoked with reason 3. The second attempt gives another reason, is refused,
    // and leaves the first in place: openssl still prints "Affiliation Changed" below.
    auto twice = Revoke(Files(), issuer, crt::Bytes{0x0c}, 1, now);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), ErrorKind::kAlreadyExists);
    auto der = LoadCrl(Files(), c.whose);
    // Two questions in one: the read succeeded, and there is a CRL. An issuer without a CRL gives
    // success with an empty value.
    ASSERT_TRUE(der && *der);
    EXPECT_EQ(IsRevoked(Files(), c.whose, crt::Bytes{0x0c}), Result<bool>(true));
    // 0e was never revoked, so the answer is a plain false and not an error.
    EXPECT_EQ(IsRevoked(Files(), c.whose, crt::Bytes{0x0e}), Result<bool>(false));

    ScratchDir work;
    WriteFile(work / "crl.der", **der);
    WriteFile(work / "ca.pem", crt::EncodePEM("CERTIFICATE", c.ca.cert->der));
    auto text =
        encode_test::Run("openssl crl -inform DER -in " + (work / "crl.der") + " -noout -text");
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Authority Key Identifier"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("X509v3 CRL Number"), std::string::npos);
    EXPECT_NE(text.output.find("Key Compromise"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Affiliation Changed"), std::string::npos) << text.output;
    // openssl prints serials in upper-case hex, so the octets 0a 0b read 0A0B.
    EXPECT_NE(text.output.find("Serial Number: 0A0B"), std::string::npos) << text.output;
    // A second run checks the signature against the CA. Both the exit status and the words "verify
    // OK" are required.
    auto verified = encode_test::Run("openssl crl -inform DER -in " + (work / "crl.der") +
                                     " -noout -CAfile " + (work / "ca.pem"));
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
    // Only the CA without a key identifier gets here. Its identifier must be computed from the
    // public key: method 1 is the SHA-1 of the key bits, 20 octets.
    if (!crt::SubjectKeyIdOf(*c.ca.cert)) {
      auto keyId = crt::KeyIdentifier(c.ca.cert->subjectPublicKeyInfo);
      ASSERT_TRUE(keyId);
      std::string hex;
      for (uint8_t b : *keyId) {
        char two[4];
        // Writes the octets as openssl prints them, in upper case with colons between: ab, cd
        // gives AB:CD. The buffer fits a colon, two digits and the end mark.
        std::snprintf(two, sizeof two, "%s%02X", hex.empty() ? "" : ":", b);
        hex += two;
      }
      EXPECT_NE(text.output.find(hex), std::string::npos) << hex << "\n" << text.output;
    }
  }
  ::setenv("CERTS_PATH", dir_.path().c_str(), 1);
}

// The first CRL of an issuer numbered elsewhere before starts where asked;
// a second seed changes nothing.
TEST_F(StoreFixture, SeededCrlKeepsItsEntriesAndNumber) {
  ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0);
  const TestCa ca = CaWithKeyId(true);
  const Issuer issuer(ca.cert, ca.key, CrlOf::kAcme);
  crt::CrlContent content;
  // The number last used elsewhere, not the one to be issued: the seeded CRL carries the next,
  // 1700000001.
  content.number = 1'700'000'000;
  content.revoked.push_back({crt::Bytes{0x42}, 1'699'999'000, crt::kReasonSuperseded});
  // True means that a CRL was made, false that one was there already. The last argument is the
  // time until the next update, seven days.
  EXPECT_EQ(SeedCrl(Files(), issuer, content, 1'700'000'100, 7 * 86400), Result<bool>(true));
  EXPECT_EQ(SeedCrl(Files(), issuer, content, 1'700'000'200, 7 * 86400), Result<bool>(false));
  auto der = LoadCrl(Files(), CrlOf::kAcme);
  auto crl = crt::ParseCRL(**der);
  ASSERT_TRUE(crl);
  EXPECT_EQ(crl->number, 1'700'000'001);
  EXPECT_EQ(crl->nextUpdate - crl->thisUpdate, 7 * 86400);
  // The entry brought along keeps its reason, so a certificate revoked before the move stays
  // revoked.
  ASSERT_EQ(crl->revoked.size(), 1u);
  EXPECT_EQ(crl->revoked[0].reason, crt::kReasonSuperseded);
  // The root's CRL is another record.
  auto root = LoadCrl(Files(), CrlOf::kRoot);
  ASSERT_TRUE(root);
  // Reading succeeds and finds nothing: seeding the ACME issuer's CRL leaves the root's record
  // absent.
  EXPECT_FALSE(*root);
}

TEST_F(StoreFixture, CertificateReadsStayInsideTheListing) {
  // The store's own directory, a hidden name, the parent, a path with a slash and the empty name
  // all get the answer of an unknown certificate.
  for (const char* name : {"root", ".git", "..", "a/b", ""}) {
    SCOPED_TRACE(name);
    auto read = Files().ReadCertificate(name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::kNotFound);
    EXPECT_EQ(read.error().text(), "Certificate not found");
  }
  // An absent root has its own text but the same kind, so callers can tell "not yet created" from
  // a failed read.
  auto none = Files().ReadRootCertificate();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(none.error().text(), "no root CA has been created yet");
}

// A wrong password is its own kind (code branches on it, never on the text);
// a damaged key file is the store's failure, not a wrong password.
TEST_F(StoreFixture, RootUnlockTellsAWrongPasswordFromADamagedKey) {
  model::CreateRootCertRequest req;
  req.CommonName = "Unlock Root";
  req.ValidityYears = 1;
  req.KeyPassword = "right horse";
  // Makes the root directory itself, which is why this test does not create it.
  ASSERT_TRUE(CreateRoot(Files(), req));
  EXPECT_TRUE(Files().HasRoot());
  // Refused although the request is identical; the unlock below shows that the first key is still
  // in place.
  auto again = CreateRoot(Files(), req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "certificate already exists");

  auto root = UnlockRoot(Files(), "right horse");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->Crl(), CrlOf::kRoot);
  EXPECT_TRUE(CheckRootPassword(Files(), "right horse"));
  auto wrong = UnlockRoot(Files(), "wrong horse");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kWrongPassword);
  EXPECT_EQ(wrong.error().text(), "failed to decrypt CA key: pkcs8: incorrect password");
  // Fails with the same kind as UnlockRoot but gives out no issuer, for callers that only need the
  // password confirmed.
  auto wrongCheck = CheckRootPassword(Files(), "wrong horse");
  ASSERT_FALSE(wrongCheck);
  EXPECT_EQ(wrongCheck.error().kind(), ErrorKind::kWrongPassword);

  // A key file that is PEM but no encrypted key: whatever the password, the
  // failure is internal.
  WriteFile(dir_ / "root/root.key",
            crt::EncodePEM("ENCRYPTED PRIVATE KEY", crt::Bytes{0x30, 0x00}));
  // The file has the right label but holds an empty DER sequence, so reading fails before a
  // password could matter. The right and the wrong one must therefore give the same kind.
  for (const char* password : {"right horse", "wrong horse"}) {
    SCOPED_TRACE(password);
    auto damaged = UnlockRoot(Files(), password);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), ErrorKind::kInternal);
    // Only the beginning is compared; what follows depends on where the parser stopped.
    EXPECT_TRUE(damaged.error().text().starts_with("failed to decrypt CA key: pkcs8: "))
        << damaged.error().text();
  }
}

}  // namespace
}  // namespace vantro::ca

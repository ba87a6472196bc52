// The CRL encoder judged by OpenSSL's own CRL decoder and signature check, and
// the store's CRL through its life: first signing, refresh past half its
// lifetime, revocation, refused double revocation.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "config/config.h"
#include "tests/crt/encode_support.h"
#include "tests/crt/store_shims.h"

namespace vantro::crt {
namespace {

using encode_test::ScratchDir;

// CRLs go through a full round here: EncodeCRL writes them, OpenSSL decodes and verifies them, and
// ParseCRL reads them back, so encoder and parser are not merely checked against each other. The
// fixture creates a fresh root in its own scratch directory, and its key signs both the directly
// encoded CRLs and those the store keeps. The store tests pass the time in as a plain number, so
// no clock is read for the refresh steps. Two further tests need no store: one signs with an ECDSA
// key, the other feeds the parser broken input.
class CrlStore : public ::testing::Test {
 protected:
  // The scratch path must be installed before the root is created, because the two files loaded
  // afterwards are looked up under that same directory. Every TEST_F gets its own fixture object,
  // so no CRL is left over from another test.
  void SetUp() override {
    vantro::config::Install({.certsPath = dir_.path()});
    model::CreateRootCertRequest req;
    req.CommonName = "CRL Test Root";
    req.ValidityYears = 30;
    ASSERT_TRUE(CreateRootKeyCertificate(req));
    auto root = LoadRootCertAndKey(dir_ / "root/root.crt", dir_ / "root/root.key", "");
    ASSERT_TRUE(root) << root.error();
    root_ = std::move(*root);
  }
  // Runs before dir_ is destroyed and its directory removed, so later tests in this binary do not
  // inherit a certsPath that no longer exists.
  void TearDown() override { vantro::config::Install({}); }

  ScratchDir dir_;
  RootCA root_;
};

using CrlPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

// d2i_X509_CRL moves p past what it consumed, so p equals the end of the buffer just when nothing
// trails the CRL. The result is null when decoding fails; callers assert on it before use.
CrlPtr Decode(const Bytes& der) {
  const unsigned char* p = der.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), &X509_CRL_free);
  EXPECT_EQ(p, der.data() + der.size()) << "bytes after the CRL";
  return crl;
}

// ASN1_TIME_to_tm takes UTCTime and GeneralizedTime alike, and timegm reads the fields as UTC, so
// the result does not depend on the machine's time zone.
int64_t Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

TEST_F(CrlStore, EncodedCrlReadByOpenSSL) {
  const int64_t now = 1'800'000'000;
  // This is 2051-01-01 00:00:00 UTC, while now falls in 2027, so one CRL carries both time types.
  const int64_t in2051 = 2'556'144'000;  // past 2049: GeneralizedTime
  struct Case {
    const char* name;
    std::vector<RevokedEntry> revoked;
  };
  // Serials are given as INTEGER content bytes, not bare magnitudes: the nine-byte one starts with
  // 00 because its next byte, 80, would otherwise make the number negative.
  const Case cases[] = {
      {"empty: the list is left out, not written empty", {}},
      {"reasons, unspecified without the extension, a serial with its top bit set",
       {{{0x6b, 0x24, 0x2a, 0x98}, now, kReasonKeyCompromise},
        {{0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, now + 1, kReasonUnspecified},
        {{0x01}, in2051, kReasonSuperseded},
        {{0x7f, 0xff}, now, kReasonCessationOfOperation}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrlContent content{
        .number = 300, .thisUpdate = now, .nextUpdate = in2051, .revoked = c.revoked};
    auto der = EncodeCRL(content, *root_.cert, root_.key.get());
    ASSERT_TRUE(der) << der.error();
    CrlPtr crl = Decode(*der);
    ASSERT_TRUE(crl);
    // OpenSSL writes the same bytes back: our DER is its canonical form.
    unsigned char* again = nullptr;
    // With a null output pointer i2d allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    int len = i2d_X509_CRL(crl.get(), &again);
    EXPECT_EQ(Bytes(again, again + len), *der);
    OPENSSL_free(again);

    EXPECT_EQ(X509_CRL_get_version(crl.get()), 1);  // v2
    EXPECT_EQ(X509_CRL_verify(crl.get(), root_.key.get()), 1);
    EXPECT_EQ(Seconds(X509_CRL_get0_lastUpdate(crl.get())), now);
    EXPECT_EQ(Seconds(X509_CRL_get0_nextUpdate(crl.get())), in2051);
    // The lookup returns a newly decoded object that the caller owns, or null when the extension
    // is absent.
    ASN1_INTEGER* number = static_cast<ASN1_INTEGER*>(
        X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr));
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(number), 300);
    ASN1_INTEGER_free(number);

    STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crl.get());
    // An absent list comes back as null, for which sk_X509_REVOKED_num gives -1 and not 0; the
    // empty case therefore needs its own branch.
    ASSERT_EQ(list == nullptr ? 0 : sk_X509_REVOKED_num(list), static_cast<int>(c.revoked.size()));
    for (size_t i = 0; i < c.revoked.size(); ++i) {
      const X509_REVOKED* r = sk_X509_REVOKED_value(list, static_cast<int>(i));
      unsigned char* serial = nullptr;
      int n =
          i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(X509_REVOKED_get0_serialNumber(r)), &serial);
      // Skips the tag and the single length byte, leaving the content. Serial 7f ff is encoded as
      // 02 02 7f ff, and the comparison starts at the third byte. One length byte is enough for
      // contents below 128 bytes.
      EXPECT_EQ(Bytes(serial + 2, serial + n), c.revoked[i].serial);
      OPENSSL_free(serial);
      EXPECT_EQ(Seconds(X509_REVOKED_get0_revocationDate(r)), c.revoked[i].date);
      int crit = 0;
      auto* reason = static_cast<ASN1_ENUMERATED*>(
          X509_REVOKED_get_ext_d2i(r, NID_crl_reason, &crit, nullptr));
      // An unspecified reason is expressed by leaving the entry extension out, so OpenSSL must
      // find none. The other reasons must be present and not critical.
      if (c.revoked[i].reason == kReasonUnspecified) {
        EXPECT_EQ(reason, nullptr);
      } else {
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(ASN1_ENUMERATED_get(reason), c.revoked[i].reason);
        EXPECT_EQ(crit, 0);
      }
      ASN1_ENUMERATED_free(reason);
    }

    // The parser has to restore what the encoder left out: a missing reason comes back as
    // kReasonUnspecified, and a missing list as an empty one. Entries keep the order they were
    // given in.
    auto back = ParseCRL(*der);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->number, 300);
    EXPECT_EQ(back->thisUpdate, now);
    EXPECT_EQ(back->nextUpdate, in2051);
    ASSERT_EQ(back->revoked.size(), c.revoked.size());
    for (size_t i = 0; i < c.revoked.size(); ++i) {
      EXPECT_EQ(back->revoked[i].serial, c.revoked[i].serial);
      EXPECT_EQ(back->revoked[i].date, c.revoked[i].date);
      EXPECT_EQ(back->revoked[i].reason, c.revoked[i].reason);
    }
  }
}

TEST_F(CrlStore, StoredCrlLifecycle) {
  const int64_t t0 = 1'800'000'000;
  const int64_t half = kCrlLifetimeSeconds / 2;
  // Reads the store afresh on each call, so it sees what was saved and not what a call reported.
  // LoadStoredCRL wraps an optional in a Result, hence the double dereference.
  auto number = [&] {
    auto der = LoadStoredCRL();
    EXPECT_TRUE(der && *der);
    auto crl = ParseCRL(**der);
    EXPECT_TRUE(crl);
    return crl ? crl->number : -1;
  };
  // A store without a CRL is a success holding nothing, not an error.
  auto none = LoadStoredCRL();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  EXPECT_EQ(RefreshCrlIfStale(root_, t0), Result<bool>(true)) << "first CRL";
  EXPECT_EQ(number(), 1);
  // The limit is inclusive: at half - 1 seconds the CRL stays, at exactly half it is signed again.
  // The number rises by one with each signing and stays put when nothing is written.
  EXPECT_EQ(RefreshCrlIfStale(root_, t0 + half - 1), Result<bool>(false)) << "still fresh";
  EXPECT_EQ(number(), 1);
  EXPECT_EQ(RefreshCrlIfStale(root_, t0 + half), Result<bool>(true)) << "half its life gone";
  EXPECT_EQ(number(), 2);

  const Bytes serial = {0x01, 0x02};
  ASSERT_TRUE(RevokeSerial(root_, serial, kReasonSuperseded, t0 + half + 10));
  EXPECT_EQ(number(), 3);
  // The second attempt uses another reason and a later time, so the checks at the end can tell
  // whether it altered the first entry.
  auto twice = RevokeSerial(root_, serial, kReasonKeyCompromise, t0 + half + 20);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ErrorKind::kAlreadyExists);
  EXPECT_EQ(twice.error().text(), "certificate already revoked");
  EXPECT_EQ(number(), 3);

  // A refresh re-signs the entries it found.
  EXPECT_EQ(RefreshCrlIfStale(root_, t0 + 3 * half), Result<bool>(true));
  auto der = LoadStoredCRL();
  auto crl = ParseCRL(**der);
  ASSERT_TRUE(crl);
  EXPECT_EQ(crl->number, 4);
  EXPECT_EQ(crl->thisUpdate, t0 + 3 * half);
  EXPECT_EQ(crl->nextUpdate, t0 + 3 * half + kCrlLifetimeSeconds);
  ASSERT_EQ(crl->revoked.size(), 1u);
  EXPECT_EQ(crl->revoked[0].serial, serial);
  // The entry keeps its own revocation date and reason, although thisUpdate moved on to the
  // refresh time.
  EXPECT_EQ(crl->revoked[0].date, t0 + half + 10);
  EXPECT_EQ(crl->revoked[0].reason, kReasonSuperseded);
}

// A CA with an ECDSA key signs its CRL with ECDSA, as it signs certificates.
TEST(EncodeCRL, EcdsaCaSignsWithEcdsa) {
  auto key = GenerateKey(KeyType::kEcdsaP256);
  ASSERT_TRUE(key) << key.error();
  IssuanceTemplate tmpl;
  tmpl.serialMagnitude = {0x01};
  tmpl.commonName = "ECDSA CRL Root";
  tmpl.notBefore = 1'800'000'000;
  tmpl.notAfter = tmpl.notBefore + 86400 * 365;
  tmpl.keyUsage = 0x60;  // keyCertSign, cRLSign
  tmpl.isCA = true;
  // No parent and the same key as subject and signer: the CA certificate is self-signed.
  auto caDer = EncodeCertificate(tmpl, key->get(), nullptr, key->get());
  ASSERT_TRUE(caDer) << caDer.error();
  auto ca = ParseCertificateDER(*caDer);
  ASSERT_TRUE(ca) << ca.error();

  CrlContent content{.number = 1,
                     .thisUpdate = tmpl.notBefore,
                     .nextUpdate = tmpl.notAfter,
                     .revoked = {{{0x05}, tmpl.notBefore, kReasonSuperseded}}};
  auto der = EncodeCRL(content, **ca, key->get());
  ASSERT_TRUE(der) << der.error();
  CrlPtr crl = Decode(*der);
  ASSERT_TRUE(crl);
  EXPECT_EQ(X509_CRL_get_signature_nid(crl.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_CRL_verify(crl.get(), key->get()), 1);
  unsigned char* again = nullptr;
  int len = i2d_X509_CRL(crl.get(), &again);
  // ECDSA signatures normally differ from one signing to the next, so this compares a single CRL
  // with its own re-encoding, never two signings.
  EXPECT_EQ(Bytes(again, again + len), *der);
  OPENSSL_free(again);
}

// Empty input, an empty SEQUENCE, a truncated inner element and a wrong outer tag all end in the
// same error text, so callers cannot tell them apart by message.
TEST(ParseCRL, RefusesWhatItDidNotWrite) {
  const Bytes cases[] = {
      {},
      {0x30, 0x00},
      {0x30, 0x03, 0x30, 0x01, 0x02},
      {0x04, 0x00},
  };
  for (const Bytes& c : cases) {
    auto r = ParseCRL(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "x509: malformed CRL");
  }
}

}  // namespace
}  // namespace vantro::crt

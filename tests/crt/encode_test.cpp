// The certificate encoder: byte rules that clients depend on, the failure
// texts in their order, and openssl as the judge of what we write.
#include <openssl/sha.h>

#include <ctime>

#include "tests/crt/encode_support.h"

namespace vantro::crt {
namespace {

using encode_test::Contains;
using encode_test::FindExtension;
using encode_test::Hex;
using encode_test::Parse;
using encode_test::ToHex;

// Certificates are built from two baseline templates, one for a root and one for a server, and
// each test changes just the fields it is about. EncodeCertificate turns the template into DER,
// which is then compared with expected bytes, parsed back, or handed to the openssl command line.
// Server certificates are issued under one shared root whose key is IssuerKey, so the signer must
// be that key unless a test wants the mismatch error. Failure tests compare whole error texts,
// which also fixes the order in which the encoder checks its input.
const der::Oid kServerAuth = {1, 3, 6, 1, 5, 5, 7, 3, 1};
const der::Oid kClientAuth = {1, 3, 6, 1, 5, 5, 7, 3, 2};
constexpr int64_t k2025 = 1735689600;  // 2025-01-01 00:00:00 UTC

// The serial bytes 01 02 03 are 65536 + 512 + 3 = 66051, the same number as the serialNumber
// attribute in the name.
IssuanceTemplate RootTemplate() {
  IssuanceTemplate t;
  t.serialMagnitude = {0x01, 0x02, 0x03};
  t.organization = {"Example Org"};
  t.commonName = "Example Root";
  t.serialNumberAttribute = "66051";
  t.notBefore = k2025;
  t.notAfter = k2025 + 10 * 365 * 86400;
  // Bit 0 of this mask is the first bit of the KeyUsage BIT STRING: 0x61 sets bits 0, 5 and 6,
  // which are digitalSignature, keyCertSign and cRLSign.
  t.keyUsage = 0x61;
  t.extKeyUsage = {kServerAuth, kClientAuth};
  t.isCA = true;
  return t;
}

IssuanceTemplate ServerTemplate() {
  IssuanceTemplate t;
  t.serialMagnitude = {0x67, 0x00, 0x00, 0x00};
  t.organization = {"Example Org"};
  t.commonName = "www.example.test";
  t.notBefore = k2025;
  t.notAfter = k2025 + 365 * 86400;
  // Bits 0 and 2: digitalSignature and keyEncipherment.
  t.keyUsage = 0x05;
  t.extKeyUsage = {kServerAuth};
  t.dnsNames = {"www.example.test", "example.test"};
  return t;
}

// A null parent makes the certificate self-signed, so subject key and signing key have to be the
// same one.
Bytes EncodeRoot(const IssuanceTemplate& t) {
  auto der = EncodeCertificate(t, encode_test::IssuerKey(), nullptr, encode_test::IssuerKey());
  EXPECT_TRUE(der) << der.error();
  return der ? *der : Bytes{};
}

// A root made once for all server tests.
const Certificate& SharedRoot() {
  // Built on first use and kept for the whole run. It is parsed from DER because the encoder takes
  // its parent as a Certificate, from which the issuer name and key identifier of the server
  // certificates come.
  static std::unique_ptr<Certificate> root = Parse(EncodeRoot(RootTemplate()));
  return *root;
}

// Hands back the Result untouched so that failure tests can read the error; tests that expect
// success go through MustEncodeServer.
Result<Bytes> EncodeServer(const IssuanceTemplate& t) {
  return EncodeCertificate(t, encode_test::ServerKey(), &SharedRoot(), encode_test::IssuerKey());
}

Bytes MustEncodeServer(const IssuanceTemplate& t) {
  auto der = EncodeServer(t);
  EXPECT_TRUE(der) << der.error();
  return der ? *der : Bytes{};
}

TEST(EncodeRoot, ProfileBytesAndOpensslView) {
  Bytes der = EncodeRoot(RootTemplate());
  auto cert = Parse(der);
  ASSERT_TRUE(cert);
  // Version 3 and the signature algorithm, at the head of the TBSCertificate.
  EXPECT_TRUE(Contains(der, Hex("a0 03 02 01 02 02 03 01 02 03 30 0d 06 09 2a 86 48 86 f7 0d 01 "
                                "01 0b 05 00")));
  EXPECT_EQ(ToHex(cert->signatureAlgorithm), "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0b 05 00");
  // The critical keyUsage. DER counts bits from the top of the byte, so mask 0x61 (bits 0, 5, 6)
  // becomes 80 + 04 + 02 = 86, with 01 unused bit at the end.
  EXPECT_TRUE(Contains(der, Hex("30 0e 06 03 55 1d 0f 01 01 ff 04 04 03 02 01 86")));
  // Critical basicConstraints with cA TRUE and no path length.
  EXPECT_TRUE(Contains(der, Hex("30 0f 06 03 55 1d 13 01 01 ff 04 05 30 03 01 01 ff")));
  EXPECT_EQ(ToHex(cert->issuer), ToHex(cert->subject));
  ASSERT_EQ(cert->extensions.size(), 4u);  // keyUsage, EKU, basicConstraints, SKI; in this order
  EXPECT_EQ(der::OidToString(cert->extensions[0].id), "2.5.29.15");
  EXPECT_EQ(der::OidToString(cert->extensions[1].id), "2.5.29.37");
  EXPECT_FALSE(cert->extensions[1].critical);
  EXPECT_EQ(der::OidToString(cert->extensions[2].id), "2.5.29.19");
  EXPECT_EQ(der::OidToString(cert->extensions[3].id), "2.5.29.14");

  // SKI = SHA-1 of the RSAPublicKey DER.
  Bytes pub = encode_test::RSAPublicKeyOf(encode_test::IssuerKey());
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(pub.data(), pub.size(), digest);
  // The extension value is itself an OCTET STRING: tag 04, length 14 hex for the 20 digest bytes,
  // then the digest.
  EXPECT_EQ(ToHex(cert->extensions[3].value), "04 14 " + ToHex(Span(digest, sizeof digest)));

  std::string text = encode_test::OpensslText(der);
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos);
  // A self-signed root gets no authority key identifier; its own SKI is the only key identifier in
  // it.
  EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);
  EXPECT_NE(text.find("Issuer: O = Example Org, CN = Example Root, serialNumber = 66051"),
            std::string::npos)
      << text;

  // A self-signed certificate verifies against itself.
  encode_test::ScratchDir dir;
  encode_test::WriteFile(dir / "root.pem", EncodePEM("CERTIFICATE", der));
  // The fixed check time, one day after notBefore, keeps the result independent of the day the
  // test runs.
  auto v = encode_test::Run("openssl verify -attime " + std::to_string(k2025 + 86400) +
                            " -CAfile " + (dir / "root.pem") + " " + (dir / "root.pem"));
  EXPECT_EQ(v.status, 0) << v.output;

  // Deterministic signature scheme: the same inputs give the same bytes.
  EXPECT_EQ(EncodeRoot(RootTemplate()), der);
}

TEST(EncodeServer, VerifiesUnderTheRootWithItsProfile) {
  Bytes der = MustEncodeServer(ServerTemplate());
  auto cert = Parse(der);
  ASSERT_TRUE(cert);
  // Compared as encoded bytes, so the string types and order of the root's subject must carry over
  // unchanged, not just its text.
  EXPECT_EQ(ToHex(cert->issuer), ToHex(SharedRoot().subject));
  ASSERT_EQ(cert->extensions.size(), 4u);  // keyUsage, EKU, AKI, SAN
  // Mask 0x05 sets bits 0 and 2, which gives 80 + 20 = a0 with 05 unused bits.
  EXPECT_EQ(ToHex(cert->extensions[0].value), "03 02 05 a0");
  EXPECT_EQ(der::OidToString(cert->extensions[2].id), "2.5.29.35");
  EXPECT_EQ(der::OidToString(cert->extensions[3].id), "2.5.29.17");
  EXPECT_FALSE(cert->extensions[3].critical);
  // A server certificate leaves out basicConstraints altogether instead of writing cA FALSE, and
  // it has no SKI of its own.
  EXPECT_EQ(FindExtension(*cert, {2, 5, 29, 19}), nullptr);
  EXPECT_EQ(FindExtension(*cert, {2, 5, 29, 14}), nullptr);

  // AKI carries the root's SKI octets.
  const Extension* ski = FindExtension(SharedRoot(), {2, 5, 29, 14});
  ASSERT_NE(ski, nullptr);
  // The SKI value starts with its own header 04 14, which subspan(2) drops. The 20 octets left are
  // wrapped as context tag 80 with length 14, and the SEQUENCE around them is 2 + 20 = 22 bytes,
  // 16 in hex.
  EXPECT_EQ(ToHex(cert->extensions[2].value), "30 16 80 14 " + ToHex(ski->value.subspan(2)));

  encode_test::ScratchDir dir;
  encode_test::WriteFile(dir / "root.pem", EncodePEM("CERTIFICATE", SharedRoot().der));
  encode_test::WriteFile(dir / "server.pem", EncodePEM("CERTIFICATE", der));
  // The sslserver purpose makes openssl check the usages as well as the signature and the chain.
  auto v = encode_test::Run("openssl verify -attime " + std::to_string(k2025 + 86400) +
                            " -purpose sslserver -CAfile " + (dir / "root.pem") + " " +
                            (dir / "server.pem"));
  EXPECT_EQ(v.status, 0) << v.output;
  std::string text = encode_test::OpensslText(der);
  EXPECT_NE(text.find("DNS:www.example.test, DNS:example.test"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
}

// The serial is given as an unsigned magnitude and must come out as a non-negative INTEGER. No
// bytes at all and a single 00 both give zero. A set top bit needs a leading 00, so 16 bytes
// starting with 80 become 17, length 11 in hex, while 7f stays one byte.
TEST(EncodeSerial, ZeroLargeAndNegative) {
  struct Case {
    Bytes magnitude;
    std::string expect;  // INTEGER at the serial position
  } cases[] = {
      {{}, "02 01 00"},
      {{0x00}, "02 01 00"},
      {{0x7f}, "02 01 7f"},
      {Hex("80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "02 11 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {Hex("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"),
       "02 11 00 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    IssuanceTemplate t = ServerTemplate();
    t.serialMagnitude = c.magnitude;
    Bytes der = MustEncodeServer(t);
    // The version before and the algorithm after pin the match to the serial field; a short
    // pattern such as 02 01 00 could occur elsewhere in the certificate.
    EXPECT_TRUE(Contains(der, Hex("a0 03 02 01 02 " + c.expect + " 30 0d 06 09")));
  }
  // The sign is a separate flag, so the refusal comes although the magnitude itself is valid.
  IssuanceTemplate negative = ServerTemplate();
  negative.serialNegative = true;
  auto r = EncodeServer(negative);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "x509: serial number must be positive");
}

// The subject Name of a server template with the given organization list.
std::string SubjectHex(const IssuanceTemplate& t) {
  auto cert = Parse(MustEncodeServer(t));
  return cert ? ToHex(cert->subject) : "";
}

// Values of one attribute share a single RDN, a SET that DER orders by encoded bytes, not by text.
// "Zz" encodes as 30 09 and "Abcd" as 30 0b, so the length decides and "Zz" comes first. At equal
// length the string tag decides, 0c for UTF8String before 13 for PrintableString. An empty string
// inside a list is still written, but an empty commonName adds no RDN.
TEST(EncodeNames, RdnOrderStringTypesAndEmptyValues) {
  struct Case {
    const char* name;
    std::vector<std::string> organization;
    std::string commonName;
    std::string subject;
  } cases[] = {
      {"two-valued organization sorted: shorter value first",
       {"Abcd", "Zz"},
       "",
       "30 1a 31 18 30 09 06 03 55 04 0a 13 02 5a 7a 30 0b 06 03 55 04 0a 13 04 41 62 63 64"},
      {"equal values both written",
       {"A", "A"},
       "",
       "30 16 31 14 30 08 06 03 55 04 0a 13 01 41 30 08 06 03 55 04 0a 13 01 41"},
      {"ampersand makes a UTF8String",
       {"A&B"},
       "",
       "30 0e 31 0c 30 0a 06 03 55 04 0a 0c 03 41 26 42"},
      {"asterisk makes a UTF8String",
       {"A*B"},
       "",
       "30 0e 31 0c 30 0a 06 03 55 04 0a 0c 03 41 2a 42"},
      {"PrintableString punctuation",
       {"a'()+,-./:=? Z"},
       "",
       "30 19 31 17 30 15 06 03 55 04 0a 13 0e 61 27 28 29 2b 2c 2d 2e 2f 3a 3d 3f 20 5a"},
      {"UTF8String sorts before a PrintableString of the same length",
       {"ab", "\xc3\xa9"},
       "",
       "30 18 31 16 30 09 06 03 55 04 0a 0c 02 c3 a9 30 09 06 03 55 04 0a 13 02 61 62"},
      {"empty text in a list is an empty PrintableString; empty CN gives no RDN",
       {""},
       "",
       "30 0b 31 09 30 07 06 03 55 04 0a 13 00"},
      {"O before CN",
       {"O"},
       "C",
       "30 18 31 0a 30 08 06 03 55 04 0a 13 01 4f 31 0a 30 08 06 03 55 04 03 13 01 43"},
      {"empty subject", {}, "", "30 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IssuanceTemplate t = ServerTemplate();
    t.organization = c.organization;
    t.commonName = c.commonName;
    EXPECT_EQ(SubjectHex(t), c.subject);
  }
}

// Each attribute gets a different value, so the printed subject shows both its place in the order
// and that no two fields were swapped.
TEST(EncodeNames, FixedRdnOrderForEveryAttribute) {
  IssuanceTemplate t = RootTemplate();
  t.country = {"DE"};
  t.province = {"P"};
  t.locality = {"L"};
  t.streetAddress = {"S"};
  t.postalCode = {"1"};
  t.organization = {"O"};
  t.organizationalUnit = {"U"};
  t.commonName = "C";
  t.serialNumberAttribute = "9";
  std::string text = encode_test::OpensslText(EncodeRoot(t));
  EXPECT_NE(text.find("Subject: C = DE, ST = P, L = L, street = S, postalCode = 1, O = O, OU = U, "
                      "CN = C, serialNumber = 9"),
            std::string::npos)
      << text;
}

// With an empty subject the alternative names are the only identity in the certificate, so the
// extension has to be critical; any subject attribute lifts that.
TEST(EncodeExtensions, SubjectAltNameCriticalOnlyForAnEmptySubject) {
  IssuanceTemplate t = ServerTemplate();
  t.organization.clear();
  t.commonName.clear();
  t.dnsNames = {"b.test", "a.test", "b.test"};
  auto cert = Parse(MustEncodeServer(t));
  ASSERT_TRUE(cert);
  EXPECT_EQ(ToHex(cert->subject), "30 00");
  const Extension* san = FindExtension(*cert, {2, 5, 29, 17});
  ASSERT_NE(san, nullptr);
  EXPECT_TRUE(san->critical);
  // Request order, the repeated name kept.
  EXPECT_EQ(ToHex(san->value),
            "30 18 82 06 62 2e 74 65 73 74 82 06 61 2e 74 65 73 74 82 06 62 2e "
            "74 65 73 74");
  std::string text = encode_test::OpensslText(cert->der);
  EXPECT_NE(text.find("X509v3 Subject Alternative Name: critical"), std::string::npos) << text;

  // One organizational unit is enough to make the subject non-empty, even though organization and
  // common name are still cleared.
  t.organizationalUnit = {"U"};
  auto withUnit = Parse(MustEncodeServer(t));
  ASSERT_TRUE(withUnit);
  EXPECT_FALSE(FindExtension(*withUnit, {2, 5, 29, 17})->critical);
}

// The check is for ASCII only: an empty name, spaces and capitals pass. In the error text the name
// is quoted: quotes, backslashes and control characters are escaped, a byte that is not UTF-8
// appears as \xff, and a printable letter beyond ASCII stays as it is. The string literals are
// split because a following c would be read as part of the hex escape.
TEST(EncodeExtensions, DnsNamesMustBeAscii) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"xn--bcher-kva.example", ""},
      {"", ""},
      {"*.Upper Case.", ""},
      {"b\xc3\xbc"
       "cher.example",
       "x509: \"b\xc3\xbc"
       "cher.example\" cannot be encoded as an IA5String"},
      {"a\"b\\\xc3\xa9", "x509: \"a\\\"b\\\\\xc3\xa9\" cannot be encoded as an IA5String"},
      {"\t\x01\xff\xc3\xa9", "x509: \"\\t\\x01\\xff\xc3\xa9\" cannot be encoded as an IA5String"},
      {"\xc2\xa0\xc2\x85", "x509: \"\\u00a0\\u0085\" cannot be encoded as an IA5String"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IssuanceTemplate t = ServerTemplate();
    // The valid name in front shows that later names are checked too and that the error quotes
    // only the offending one.
    t.dnsNames = {"ok.test", c.name};
    auto r = EncodeServer(t);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// UTCTime has two-digit years and covers 1950 to 2049; times outside that take GeneralizedTime, up
// to year 9999. The type is chosen for each end by itself: 2524607999 is the last second of 2049
// and gives tag 17, one second later gives tag 18. The order of the two ends is not checked.
TEST(EncodeValidity, TimeTypesByYearAndRange) {
  struct Case {
    const char* name;
    int64_t notBefore, notAfter;
    std::string validity;  // empty: refused
  } cases[] = {
      {"UTCTime through 2049, GeneralizedTime from 2050", 2524607999, 2524608000,
       "30 20 17 0d 34 39 31 32 33 31 32 33 35 39 35 39 5a 18 0f 32 30 35 30 30 31 30 31 30 30 30 "
       "30 30 30 5a"},
      {"GeneralizedTime before 1950, not-after before not-before is written", -631152001,
       -631152001 - 86400,
       "30 22 18 0f 31 39 34 39 31 32 33 31 32 33 35 39 35 39 5a 18 0f 31 39 34 39 31 32 33 30 32 "
       "33 35 39 35 39 5a"},
      {"year 9999", k2025, 253402300799,
       "30 20 17 0d 32 35 30 31 30 31 30 30 30 30 30 30 5a 18 0f 39 39 39 39 31 32 33 31 32 33 35 "
       "39 35 39 5a"},
      {"year 10000 refused", k2025, 253402300800, ""},
      {"year -1 refused", -62167219201, k2025, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IssuanceTemplate t = ServerTemplate();
    t.notBefore = c.notBefore;
    t.notAfter = c.notAfter;
    auto r = EncodeServer(t);
    if (c.validity.empty()) {
      ASSERT_FALSE(r);
      // The text is the same whichever end is out of range, so it does not tell notBefore from
      // notAfter.
      EXPECT_EQ(r.error(), "asn1: structure error: cannot represent time as GeneralizedTime");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(Contains(*r, Hex(c.validity)));
  }
}

// Each case combines several faults, and the error that comes back shows which check ran first:
// serial, names, key match, DNS names, times. Moving a check in the encoder changes the message a
// caller sees for input with more than one fault.
TEST(EncodeFailures, TextsInStepOrder) {
  auto invalidUtf8 = [](IssuanceTemplate& t) { t.organization = {"\xff"}; };
  auto negative = [](IssuanceTemplate& t) { t.serialNegative = true; };
  // Valid UTF-8 but not ASCII, so it trips the DNS name check and not the UTF-8 check.
  auto badDns = [](IssuanceTemplate& t) { t.dnsNames = {"\xc3\xa9"}; };
  auto badTime = [](IssuanceTemplate& t) { t.notAfter = 253402300800; };
  // The two malformed commonName cases look like UTF-8 but are not: one spells a slash in two
  // bytes, the other encodes U+D800, half of a surrogate pair.
  const std::string kUtf8 = "asn1: string not valid UTF-8";
  const std::string kMismatch = "x509: provided PrivateKey doesn't match parent's PublicKey";
  struct Case {
    const char* name;
    std::vector<std::function<void(IssuanceTemplate&)>> faults;
    bool wrongSigner;
    std::string error;
  } cases[] = {
      {"invalid UTF-8 alone", {invalidUtf8}, false, kUtf8},
      {"overlong UTF-8", {[](IssuanceTemplate& t) { t.commonName = "\xc0\xaf"; }}, false, kUtf8},
      {"UTF-16 surrogate",
       {[](IssuanceTemplate& t) { t.commonName = "\xed\xa0\x80"; }},
       false,
       kUtf8},
      {"serial before names",
       {negative, invalidUtf8},
       true,
       "x509: serial number must be positive"},
      {"names before the key match", {invalidUtf8, badDns, badTime}, true, kUtf8},
      {"key match before DNS names", {badDns, badTime}, true, kMismatch},
      {"DNS names before times",
       {badDns, badTime},
       false,
       "x509: \"\xc3\xa9\" cannot be encoded as an IA5String"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IssuanceTemplate t = ServerTemplate();
    for (const auto& f : c.faults) f(t);
    auto r = EncodeCertificate(t, encode_test::ServerKey(), &SharedRoot(),
                               c.wrongSigner ? encode_test::OtherKey() : encode_test::IssuerKey());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace vantro::crt

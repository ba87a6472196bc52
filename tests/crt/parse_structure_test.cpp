// Certificates built field by field with the DER writer, so that each case
// changes exactly one thing. Signatures are throwaway bytes: parsing and
// summarising never verify them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crt/crt.h"
#include "der/der.h"

namespace vantro::crt {
namespace {

using der::Bytes;
using der::Oid;

// Feeds hand-built DER to the certificate parser and the summary functions and compares exact
// results and error texts. Most certificate tests change a field of Parts, encode it with Build
// and pass the bytes to Summarize, which runs ParseCertificateDER and then SummarizeCertificate.
// The name and algorithm tables skip the certificate and call SummarizeName or
// SignatureAlgorithmNumber on a single encoded element. The last test starts from a certificate
// file instead and damages it byte by byte and bit by bit.
const Oid kSha256Rsa = {1, 2, 840, 113549, 1, 1, 11};
const Oid kCN = {2, 5, 4, 3};
const Oid kSerialAttr = {2, 5, 4, 5};
const Oid kC = {2, 5, 4, 6};
const Oid kO = {2, 5, 4, 10};
const Oid kOU = {2, 5, 4, 11};
const Oid kEmail = {1, 2, 840, 113549, 1, 9, 1};

// Copies octets without any conversion, so NULs and bytes above 0x7f inside the view survive.
Bytes Bin(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RSA signature identifiers carry a NULL parameter, while those for DSA, ECDSA and Ed25519 have
// none, so their rows pass false.
Bytes AlgorithmIdentifier(const Oid& oid, bool nullParam = true) {
  der::Writer w;
  w.AddSequence([&](der::Writer& a) {
    a.AddOid(oid);
    if (nullParam) a.AddNull();
  });
  return w.Take();
}

struct Attr {
  Oid type;
  // The tag is given separately from the text and is not checked against it, which lets a test
  // store octets that are invalid for their string type.
  uint8_t tag;
  std::string value;
};

// RDNs written in the given order, attributes inside an RDN too (not sorted),
// so stored order is what the test says.
Bytes Name(const std::vector<std::vector<Attr>>& rdns) {
  der::Writer w;
  w.AddSequence([&](der::Writer& name) {
    for (const auto& rdn : rdns) {
      // Each inner vector becomes one SET: {{a}, {b}} gives two RDNs, {{a, b}} one RDN with two
      // attributes.
      name.AddConstructed(der::kSet, [&](der::Writer& set) {
        for (const Attr& a : rdn) {
          set.AddSequence([&](der::Writer& atv) {
            atv.AddOid(a.type);
            atv.AddElement(a.tag, Bin(a.value));
          });
        }
      });
    }
  });
  return w.Take();
}

Bytes Extension(const Oid& id, bool critical, const Bytes& value) {
  der::Writer w;
  w.AddSequence([&](der::Writer& e) {
    e.AddOid(id);
    // DER leaves out a value equal to its default, and critical defaults to false, so the BOOLEAN
    // is written only when true.
    if (critical) e.AddBoolean(true);
    e.AddOctetString(value);
  });
  return w.Take();
}

// The defaults describe a certificate the parser accepts, so a test sets just the field it is
// about and any error must come from that change.
struct Parts {
  // The encoded number is one less than the version's name: 2 stands for version 3, and 3 for the
  // refused version 4.
  int64_t version = 2;
  // When false the field is left out, which X.509 defines as version 1.
  bool writeVersion = true;
  Bytes serial = {0x01};  // INTEGER content octets
  // The algorithm is stored twice in a certificate, inside and outside the signed part. Separate
  // fields let a test make the two disagree.
  Bytes innerAlg = AlgorithmIdentifier(kSha256Rsa);
  Bytes outerAlg = AlgorithmIdentifier(kSha256Rsa);
  Bytes issuer = Name({{{kCN, der::kPrintableString, "Issuer"}}});
  Bytes subject = Name({{{kCN, der::kPrintableString, "Subject"}}});
  int64_t notBefore = 1700000000;  // 2023-11-14T22:13:20Z
  // The two dates lie on either side of 2050, where X.509 changes from UTCTime to GeneralizedTime,
  // so a default certificate covers both forms.
  int64_t notAfter = 2600000000;   // 2052-05-22T14:13:20Z
  // Already encoded extensions, written in this order and without a duplicate check. When the list
  // is empty the whole [3] element is omitted.
  std::vector<Bytes> extensions;
  uint8_t signatureUnusedBits = 0;
};

// Writes the fields in the fixed order of an X.509 certificate: the tbs part, the outer algorithm
// and the signature. Names, algorithms and extensions go in as ready-made DER.
Bytes Build(const Parts& p) {
  der::Writer w;
  w.AddSequence([&](der::Writer& cert) {
    cert.AddSequence([&](der::Writer& tbs) {
      if (p.writeVersion) {
        tbs.AddConstructed(der::ContextConstructed(0),
                           [&](der::Writer& v) { v.AddInteger(p.version); });
      }
      // The serial is written as raw content octets because AddInteger takes a number and could
      // not express a needless leading zero such as 00 01.
      tbs.AddElement(der::kInteger, p.serial);
      tbs.AddRaw(p.innerAlg);
      tbs.AddRaw(p.issuer);
      tbs.AddSequence([&](der::Writer& validity) {
        EXPECT_TRUE(validity.AddTime(p.notBefore));
        EXPECT_TRUE(validity.AddTime(p.notAfter));
      });
      tbs.AddRaw(p.subject);
      tbs.AddSequence([&](der::Writer& spki) {
        spki.AddRaw(AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 1}));
        // The key is just an empty SEQUENCE (30 00). It is enough here because neither parsing nor
        // summarising looks for a modulus in it.
        spki.AddBitString(Bytes{0x30, 0x00});
      });
      if (!p.extensions.empty()) {
        tbs.AddConstructed(der::ContextConstructed(3), [&](der::Writer& box) {
          box.AddSequence([&](der::Writer& list) {
            for (const Bytes& e : p.extensions) list.AddRaw(e);
          });
        });
      }
    });
    cert.AddRaw(p.outerAlg);
    // 0xa0 is 1010 0000, so its five lowest bits are zero. With 5 unused bits the BIT STRING is
    // still properly padded, and only the rule that signatures are whole octets can refuse it.
    cert.AddBitString(Bytes(8, 0xa0), p.signatureUnusedBits);
  });
  return w.Take();
}

// Parses and summarises; returns the failure text, or "" on success.
std::string Summarize(const Bytes& der, CertSummary* out = nullptr) {
  // The result holds a pointer to the certificate, hence the double dereference further down.
  // Errors of both stages are returned unchanged, so a table can state the exact text whichever
  // stage fails.
  auto cert = ParseCertificateDER(der);
  if (!cert) return cert.error();
  auto s = SummarizeCertificate(**cert);
  if (!s) return s.error();
  // Written only on success; after an error the caller's summary keeps its old contents.
  if (out != nullptr) *out = *s;
  return "";
}

TEST(ParseCertificateDER, StructureCases) {
  struct Case {
    const char* name;
    Bytes der;
    std::string error;  // "" when the certificate is accepted
  };
  Bytes good = Build({});
  Bytes trailing = good;
  trailing.push_back(0x00);
  // The outer SEQUENCE still announces its full length, so with one byte gone it runs past the end
  // of the input.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes twoCerts = good;
  twoCerts.insert(twoCerts.end(), good.begin(), good.end());

  Parts negative;
  // A single 0xff is -1 in two's complement.
  negative.serial = {0xff};
  Parts nonMinimal;
  // The zero is needless because 0x01 has its top bit clear. Before 0x80 the same zero would be
  // required, to keep the number positive.
  nonMinimal.serial = {0x00, 0x01};
  Parts otherOuter;
  // This names SHA-384 with RSA, while the inner field keeps SHA-256.
  otherOuter.outerAlg = AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 12});
  Parts outerWithoutNull;  // same OID, but not the same bytes
  outerWithoutNull.outerAlg = AlgorithmIdentifier(kSha256Rsa, false);
  Parts version4;
  version4.version = 3;
  Parts v1WithExtensions;
  // Leaving the version out makes this version 1, which has no extensions field; the extension
  // itself is well formed.
  v1WithExtensions.writeVersion = false;
  v1WithExtensions.extensions = {Extension({2, 5, 29, 15}, true, {0x03, 0x02, 0x05, 0xa0})};
  Parts duplicate;
  // Both copies are valid and identical, so only the repetition can be refused.
  duplicate.extensions = {Extension({2, 5, 29, 15}, true, {0x03, 0x02, 0x05, 0xa0}),
                          Extension({2, 5, 29, 15}, true, {0x03, 0x02, 0x05, 0xa0})};
  Parts oddSignature;
  oddSignature.signatureUnusedBits = 5;
  Parts v1;
  v1.writeVersion = false;
  Parts zeroSerial;
  zeroSerial.serial = {0x00};

  const Case cases[] = {
      {"well formed", good, ""},
      {"version 1 without the version field", Build(v1), ""},
      {"serial number zero", Build(zeroSerial), ""},
      {"a byte after the certificate", trailing, "x509: trailing data after the certificate"},
      {"two certificates", twoCerts, "x509: trailing data after the certificate"},
      {"empty input", {}, "x509: malformed certificate"},
      {"text, not DER", Bin("hello, world"), "x509: malformed certificate"},
      {"an OCTET STRING, not a SEQUENCE", {0x04, 0x01, 0x00}, "x509: malformed certificate"},
      {"last byte missing", truncated, "x509: malformed certificate"},
      {"negative serial", Build(negative), "x509: negative serial number"},
      {"serial with a needless leading zero", Build(nonMinimal), "x509: malformed serial number"},
      {"outer algorithm differs", Build(otherOuter),
       "x509: inner and outer signature algorithm identifiers don't match"},
      {"outer algorithm without its NULL", Build(outerWithoutNull),
       "x509: inner and outer signature algorithm identifiers don't match"},
      {"version 4", Build(version4), "x509: invalid version"},
      {"extensions in a version 1 certificate", Build(v1WithExtensions),
       "x509: extensions in a certificate before version 3"},
      {"one extension twice", Build(duplicate), "x509: certificate contains duplicate extensions"},
      {"signature not whole octets", Build(oddSignature), "x509: malformed signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summarize(c.der), c.error);
  }
}

TEST(ParseCertificateDER, FieldsPointIntoTheCopy) {
  Parts p;
  // The zero belongs here, since 0x80 has its top bit set. The parsed field must keep it: the
  // number is 0x8001, or 32769, but the stored octets are three.
  p.serial = {0x00, 0x80, 0x01};
  Bytes der = Build(p);
  auto cert = ParseCertificateDER(der);
  ASSERT_TRUE(cert) << cert.error();
  const Certificate& c = **cert;
  // The certificate holds its own copy of the input, and the fields below are compared with the
  // encoded parts that went into it.
  EXPECT_EQ(c.der, der);
  EXPECT_EQ(Bytes(c.serial.begin(), c.serial.end()), (Bytes{0x00, 0x80, 0x01}));
  EXPECT_EQ(Bytes(c.issuer.begin(), c.issuer.end()), p.issuer);
  EXPECT_EQ(Bytes(c.subject.begin(), c.subject.end()), p.subject);
  EXPECT_EQ(Bytes(c.signatureAlgorithm.begin(), c.signatureAlgorithm.end()), p.outerAlg);
  EXPECT_EQ(c.notBefore, 1700000000);
  EXPECT_EQ(c.notAfter, 2600000000);
  // These two checks place tbs inside the certificate's own buffer and not in the local der, so it
  // stays valid for as long as the certificate does.
  EXPECT_GE(c.tbs.data(), c.der.data());
  EXPECT_LE(c.tbs.data() + c.tbs.size(), c.der.data() + c.der.size());
  // Eight octets, not nine: the leading octet of the BIT STRING, which counts unused bits, is not
  // part of the signature.
  EXPECT_EQ(c.signature.size(), 8u);
}

TEST(SummarizeCertificate, SerialNumberInDecimal) {
  // The octets are read as one big-endian number: 01 00 is 256, and 00 ff is 255 because the zero
  // only marks the sign. The 17-octet rows exceed any built-in integer type, so the decimal text
  // cannot come from a plain 64-bit conversion.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x00}, "0"},
      {{0x01}, "1"},
      {{0x00, 0xff}, "255"},
      {{0x01, 0x00}, "256"},
      // 2^127, the smallest 17-octet root serial.
      {{0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "170141183460469231731687303715884105728"},
      // 2^128 - 1, the largest root serial: 39 digits.
      {{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff},
       "340282366920938463463374607431768211455"},
      // A server serial: seconds since 1970.
      {{0x65, 0x53, 0xf1, 0x00}, "1700000000"},
  };
  for (const auto& [serial, digits] : cases) {
    SCOPED_TRACE(digits);
    Parts p;
    p.serial = serial;
    CertSummary s;
    ASSERT_EQ(Summarize(Build(p), &s), "");
    EXPECT_EQ(s.SerialNumber, digits);
  }
}

TEST(SummarizeCertificate, KeyUsageAndDnsNames) {
  const Oid kKeyUsage = {2, 5, 29, 15};
  const Oid kSan = {2, 5, 29, 17};
  struct Case {
    const char* name;
    std::vector<Bytes> extensions;
    // Bits are counted from the top of the first octet, and bit n adds 1 << n. 0x86 is 1000 0110,
    // bits 0, 5 and 6, which gives 1 + 32 + 64 = 97. 0xa0 sets bits 0 and 2, which gives 5. In 80
    // 80 the second octet's top bit is bit 8, which gives 1 + 256 = 257.
    unsigned keyUsage;
    // nullopt means that no DNS name was found, even when other kinds of alternative names are
    // present.
    std::optional<std::vector<std::string>> dns;
    std::string error;
  };
  // GeneralNames: dNSName [2], rfc822Name [1], iPAddress [7], directoryName [4].
  der::Writer san;
  // The DNS entries are unsorted, contain a repeat and are mixed with other kinds, so sorting,
  // removing duplicates or stopping at a foreign entry would all change the result.
  san.AddSequence([](der::Writer& g) {
    g.AddElement(der::ContextPrimitive(2), Bin("b.example"));
    g.AddElement(der::ContextPrimitive(1), Bin("user@example.org"));
    g.AddElement(der::ContextPrimitive(7), Bytes{127, 0, 0, 1});
    g.AddElement(der::ContextPrimitive(2), Bin("a.example"));
    g.AddElement(der::ContextPrimitive(2), Bin(""));
    g.AddElement(der::ContextPrimitive(2), Bin("a.example"));
    // directoryName holds a whole Name, so its tag is constructed, unlike the others. The empty
    // Name inside shows that the entry is skipped without trouble.
    g.AddConstructed(der::ContextConstructed(4),
                     [](der::Writer& n) { n.AddSequence([](der::Writer&) {}); });
  });
  der::Writer onlyEmail;
  onlyEmail.AddSequence(
      [](der::Writer& g) { g.AddElement(der::ContextPrimitive(1), Bin("user@example.org")); });
  der::Writer latin1Dns;
  // 0xe9 is above 0x7f and so outside IA5String, the type a dNSName must have.
  latin1Dns.AddSequence(
      [](der::Writer& g) { g.AddElement(der::ContextPrimitive(2), Bin("caf\xe9.example")); });

  const Case cases[] = {
      {"no extensions", {}, 0, std::nullopt, ""},
      {"root usage 03 02 01 86",
       {Extension(kKeyUsage, true, {0x03, 0x02, 0x01, 0x86})},
       97,
       std::nullopt,
       ""},
      {"server usage 03 02 05 a0",
       {Extension(kKeyUsage, true, {0x03, 0x02, 0x05, 0xa0})},
       5,
       std::nullopt,
       ""},
      {"decipherOnly is bit 8",
       {Extension(kKeyUsage, false, {0x03, 0x03, 0x07, 0x80, 0x80})},
       257,
       std::nullopt,
       ""},
      {"all nine bits",
       {Extension(kKeyUsage, false, {0x03, 0x03, 0x07, 0xff, 0x80})},
       511,
       std::nullopt,
       ""},
      {"empty key usage", {Extension(kKeyUsage, false, {0x03, 0x01, 0x00})}, 0, std::nullopt, ""},
      {"key usage not a BIT STRING",
       {Extension(kKeyUsage, false, {0x04, 0x01, 0x00})},
       0,
       std::nullopt,
       "x509: malformed key usage extension"},
      {"DNS names only, stored order, repeats kept",
       {Extension(kSan, false, san.bytes())},
       0,
       std::vector<std::string>{"b.example", "a.example", "", "a.example"},
       ""},
      {"alternative names without a DNS name",
       {Extension(kSan, false, onlyEmail.bytes())},
       0,
       std::nullopt,
       ""},
      {"DNS name outside ASCII",
       {Extension(kSan, false, latin1Dns.bytes())},
       0,
       std::nullopt,
       "x509: subject alternative name DNS name is not an IA5String"},
      {"SAN not a SEQUENCE",
       {Extension(kSan, false, {0x82, 0x01, 0x61})},
       0,
       std::nullopt,
       "x509: malformed subject alternative name extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    p.extensions = c.extensions;
    CertSummary s;
    ASSERT_EQ(Summarize(Build(p), &s), c.error);
    // An expected failure fills no summary, so there is nothing more to compare.
    if (!c.error.empty()) continue;
    EXPECT_EQ(s.KeyUsage, c.keyUsage);
    EXPECT_EQ(s.DNSNames, c.dns);
  }
}

TEST(SummarizeName, StringTypesAndTheirRules) {
  struct Case {
    const char* name;
    uint8_t tag;
    // The octets as stored. Rows with NUL bytes give an explicit length, because a plain literal
    // would end at the first NUL.
    std::string octets;
    std::string text;  // expected value, when error is ""
    std::string error;
  };
  // The broken UTF-8 rows are an overlong "/" (c0 af), the surrogate U+D800 (ed a0 80) and
  // U+110000 (f4 90 80 80), one past the last code point. In BMPString, d8 3d de 00 is a surrogate
  // pair: 0x10000 + (0x3d << 10) + 0x200 = U+1F600, returned as four UTF-8 bytes. Either half
  // alone is an error.
  const Case cases[] = {
      {"PrintableString, full set", der::kPrintableString, "Az09 '()+,-./:=?", "Az09 '()+,-./:=?",
       ""},
      {"PrintableString with &", der::kPrintableString, "A & B", "",
       "x509: invalid PrintableString"},
      {"PrintableString with *", der::kPrintableString, "*.example", "",
       "x509: invalid PrintableString"},
      {"PrintableString with a control", der::kPrintableString, "a\nb", "",
       "x509: invalid PrintableString"},
      {"empty PrintableString", der::kPrintableString, "", "", ""},
      {"UTF8String", der::kUtf8String, "Zürich & <Ωmega> 😀", "Zürich & <Ωmega> 😀", ""},
      {"UTF8String, broken sequence", der::kUtf8String, "a\xc3(", "", "x509: invalid UTF8String"},
      {"UTF8String, overlong slash", der::kUtf8String, "\xc0\xaf", "", "x509: invalid UTF8String"},
      {"UTF8String, surrogate", der::kUtf8String, "\xed\xa0\x80", "", "x509: invalid UTF8String"},
      {"UTF8String, above U+10FFFF", der::kUtf8String, "\xf4\x90\x80\x80", "",
       "x509: invalid UTF8String"},
      {"IA5String", der::kIA5String, "user@example.org\x7f", "user@example.org\x7f", ""},
      {"IA5String above 7f", der::kIA5String, "caf\xe9", "", "x509: invalid IA5String"},
      {"NumericString", der::kNumericString, "0123 456", "0123 456", ""},
      {"NumericString with a letter", der::kNumericString, "12a", "",
       "x509: invalid NumericString"},
      {"BMPString", der::kBmpString, std::string("\x00\x41\x04\x14\x20\x28", 6), "AД\u2028", ""},
      {"BMPString, surrogate pair", der::kBmpString, std::string("\xd8\x3d\xde\x00", 4), "😀", ""},
      {"BMPString, odd length", der::kBmpString, std::string("\x00\x41\x00", 3), "",
       "x509: invalid BMPString"},
      {"BMPString, lone high surrogate", der::kBmpString, std::string("\xd8\x3d\x00\x41", 4), "",
       "x509: invalid BMPString"},
      {"BMPString, lone low surrogate", der::kBmpString, std::string("\xde\x00", 2), "",
       "x509: invalid BMPString"},
      {"T61String octets unchanged", der::kT61String, "caf\xe9\xff", "caf\xe9\xff", ""},
      {"VisibleString", 0x1a, "visible", "", "x509: unsupported string type in name"},
      {"UniversalString", 0x1c, std::string("\0\0\0A", 4), "",
       "x509: unsupported string type in name"},
      {"an INTEGER value", der::kInteger, "\x01", "", "x509: unsupported string type in name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name with a single organization is enough, because the tag and the octets decide the
    // outcome.
    auto s = SummarizeName(Name({{{kO, c.tag, c.octets}}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->Organization);
    EXPECT_EQ(*s->Organization, std::vector<std::string>{c.text});
    ASSERT_TRUE(s->Names);
    // The decoded text must be the same in the field and in the full attribute list.
    EXPECT_EQ(s->Names->at(0).value, c.text);
  }
}

TEST(SummarizeName, OrderListsAndLastWins) {
  // The last two RDNs repeat attributes on purpose: one holds a serial number and a second common
  // name together, the other a second serial number. Single-valued fields must therefore look at
  // every attribute, not just the first in an RDN.
  auto s = SummarizeName(Name({
      {{kC, der::kPrintableString, "DE"}},
      {{kO, der::kPrintableString, "Zeta"}, {kO, der::kUtf8String, "Al"}},  // stored order kept
      {{kCN, der::kPrintableString, "first"}},
      {{kEmail, der::kIA5String, "a@b.example"}},
      {{kSerialAttr, der::kPrintableString, "1"}, {kCN, der::kUtf8String, "second"}},
      {{kSerialAttr, der::kPrintableString, "2"}},
  }));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Country, std::vector<std::string>{"DE"});
  // In DER order the shorter "Al" would come first. Reading it back as stored shows that the
  // summary does not sort.
  EXPECT_EQ(s->Organization, (std::vector<std::string>{"Zeta", "Al"}));
  EXPECT_EQ(s->OrganizationalUnit, std::nullopt);
  EXPECT_EQ(s->Locality, std::nullopt);
  EXPECT_EQ(s->CommonName, "second");
  EXPECT_EQ(s->SerialNumber, "2");
  ASSERT_TRUE(s->Names);
  std::vector<std::pair<Oid, std::string>> names;
  for (const auto& a : *s->Names) names.emplace_back(a.type, a.value);
  // All eight attributes appear in one flat list, with no trace of which ones shared an RDN.
  EXPECT_EQ(names, (std::vector<std::pair<Oid, std::string>>{{kC, "DE"},
                                                             {kO, "Zeta"},
                                                             {kO, "Al"},
                                                             {kCN, "first"},
                                                             {kEmail, "a@b.example"},
                                                             {kSerialAttr, "1"},
                                                             {kCN, "second"},
                                                             {kSerialAttr, "2"}}));
}

TEST(SummarizeName, EmptyAndMalformedNames) {
  // A name without RDNs is valid (30 00) and differs from the malformed ones below.
  auto empty = SummarizeName(Name({}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->Country || empty->Organization || empty->OrganizationalUnit ||
               empty->Locality || empty->Province || empty->StreetAddress || empty->PostalCode ||
               empty->Names);
  EXPECT_EQ(empty->CommonName, "");
  EXPECT_EQ(empty->SerialNumber, "");

  const std::pair<const char*, Bytes> malformed[] = {
      {"an RDN with no attribute", {0x30, 0x02, 0x31, 0x00}},
      {"an RDN that is a SEQUENCE", {0x30, 0x02, 0x30, 0x00}},
      {"an attribute without a value",
       {0x30, 0x09, 0x31, 0x07, 0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03}},
  };
  for (const auto& [why, der] : malformed) {
    SCOPED_TRACE(why);
    auto s = SummarizeName(der);
    ASSERT_FALSE(s);
    // Only the beginning of the text is fixed; what follows may differ with the kind of damage.
    EXPECT_TRUE(s.error().starts_with("x509: malformed name")) << s.error();
  }
}

// A failing name value makes the whole certificate fail, subject or issuer.
TEST(SummarizeCertificate, BadNameValueFailsTheParse) {
  Parts p;
  // "&" is not in the PrintableString set. The subject keeps its valid default, so the error can
  // come only from the issuer and must reach the caller unchanged.
  p.issuer = Name({{{kOU, der::kPrintableString, "R&D"}}});
  EXPECT_EQ(Summarize(Build(p)), "x509: invalid PrintableString");
}

// Writes the PSS identifier and lets the callback add whatever parameters it likes, including
// malformed ones.
Bytes PssAlgorithm(const std::function<void(der::Writer&)>& params) {
  der::Writer w;
  w.AddSequence([&](der::Writer& a) {
    a.AddOid({1, 2, 840, 113549, 1, 1, 10});
    params(a);
  });
  return w.Take();
}

// RSASSA-PSS-params with each field given or left out.
struct Pss {
  // The defaults are SHA-256 for both hashes with a 32-byte salt, the combination reported as 13,
  // so a row needs to name only its difference.
  Oid hash = {2, 16, 840, 1, 101, 3, 4, 2, 1};
  bool hashNull = true;
  bool writeHash = true;
  Oid mgf = {1, 2, 840, 113549, 1, 1, 8};
  // Kept apart from hash so that a row can make the two disagree, which must not be recognised.
  Oid mgfHash = {2, 16, 840, 1, 101, 3, 4, 2, 1};
  bool mgfHashNull = true;
  bool writeMgf = true;
  int64_t salt = 32;
  bool writeSalt = true;
  // 1 is the field's standard default, so it is normally not written; a row that writes it must
  // still be recognised.
  int64_t trailer = 1;
  bool writeTrailer = false;
  bool extra = false;
};

Bytes PssParams(const Pss& p) {
  return PssAlgorithm([&](der::Writer& a) {
    // The four optional fields are told apart only by their context tags, 0 to 3. A field left out
    // takes the standard default: SHA-1, MGF1 with SHA-1, a 20-byte salt and trailer 1.
    a.AddSequence([&](der::Writer& s) {
      if (p.writeHash) {
        s.AddConstructed(der::ContextConstructed(0), [&](der::Writer& b) {
          b.AddRaw(AlgorithmIdentifier(p.hash, p.hashNull));
        });
      }
      if (p.writeMgf) {
        s.AddConstructed(der::ContextConstructed(1), [&](der::Writer& b) {
          b.AddSequence([&](der::Writer& m) {
            m.AddOid(p.mgf);
            m.AddRaw(AlgorithmIdentifier(p.mgfHash, p.mgfHashNull));
          });
        });
      }
      if (p.writeSalt) {
        s.AddConstructed(der::ContextConstructed(2), [&](der::Writer& b) { b.AddInteger(p.salt); });
      }
      if (p.writeTrailer) {
        s.AddConstructed(der::ContextConstructed(3),
                         [&](der::Writer& b) { b.AddInteger(p.trailer); });
      }
      // A stray NULL after the known fields; the parameters must be used up completely to be
      // recognised.
      if (p.extra) s.AddNull();
    });
  });
}

TEST(SignatureAlgorithmNumber, Table) {
  const Oid sha384 = {2, 16, 840, 1, 101, 3, 4, 2, 2};
  const Oid sha512 = {2, 16, 840, 1, 101, 3, 4, 2, 3};
  // Starts from a fresh Pss on every call, so no row inherits another row's change.
  auto pss = [](auto change) {
    Pss p;
    change(p);
    return PssParams(p);
  };
  // Ed25519 allows no parameters at all, not even the NULL that RSA identifiers carry.
  der::Writer ed25519WithNull;
  ed25519WithNull.AddSequence([](der::Writer& a) {
    a.AddOid({1, 3, 101, 112});
    a.AddNull();
  });
  // 0 is the answer for anything not recognised exactly, and it is not an error. A PSS row gets a
  // number only if the hash, the MGF1 hash and the salt length agree: SHA-256 with 32, SHA-384
  // with 48 or SHA-512 with 64.
  const std::pair<const char*, std::pair<Bytes, int>> cases[] = {
      {"md5 RSA", {AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 4}), 2}},
      {"sha1 RSA", {AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 5}), 3}},
      {"sha1 RSA, OIW arc", {AlgorithmIdentifier({1, 3, 14, 3, 2, 29}), 3}},
      {"sha256 RSA", {AlgorithmIdentifier(kSha256Rsa), 4}},
      {"sha384 RSA", {AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 12}), 5}},
      {"sha512 RSA", {AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 13}), 6}},
      {"DSA sha1", {AlgorithmIdentifier({1, 2, 840, 10040, 4, 3}, false), 7}},
      {"DSA sha256", {AlgorithmIdentifier({2, 16, 840, 1, 101, 3, 4, 3, 2}, false), 8}},
      {"ECDSA sha1", {AlgorithmIdentifier({1, 2, 840, 10045, 4, 1}, false), 9}},
      {"ECDSA sha256", {AlgorithmIdentifier({1, 2, 840, 10045, 4, 3, 2}, false), 10}},
      {"ECDSA sha384", {AlgorithmIdentifier({1, 2, 840, 10045, 4, 3, 3}, false), 11}},
      {"ECDSA sha512", {AlgorithmIdentifier({1, 2, 840, 10045, 4, 3, 4}, false), 12}},
      {"Ed25519", {AlgorithmIdentifier({1, 3, 101, 112}, false), 16}},
      {"Ed25519 with a NULL parameter", {ed25519WithNull.bytes(), 0}},
      {"an unlisted algorithm (sha224 RSA)",
       {AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 14}), 0}},
      {"PSS sha256/32", {pss([](Pss&) {}), 13}},
      {"PSS sha384/48",
       {pss([&](Pss& p) {
          p.hash = p.mgfHash = sha384;
          p.salt = 48;
        }),
        14}},
      {"PSS sha512/64",
       {pss([&](Pss& p) {
          p.hash = p.mgfHash = sha512;
          p.salt = 64;
        }),
        15}},
      {"PSS hashes without NULL", {pss([](Pss& p) { p.hashNull = p.mgfHashNull = false; }), 13}},
      {"PSS with the trailer field 1 written", {pss([](Pss& p) { p.writeTrailer = true; }), 13}},
      {"PSS trailer field 2",
       {pss([](Pss& p) {
          p.writeTrailer = true;
          p.trailer = 2;
        }),
        0}},
      {"PSS sha256 with salt 20", {pss([](Pss& p) { p.salt = 20; }), 0}},
      {"PSS sha256 with salt 64", {pss([](Pss& p) { p.salt = 64; }), 0}},
      {"PSS salt left at its default", {pss([](Pss& p) { p.writeSalt = false; }), 0}},
      {"PSS hash left at its default (SHA-1)", {pss([](Pss& p) { p.writeHash = false; }), 0}},
      {"PSS MGF left at its default", {pss([](Pss& p) { p.writeMgf = false; }), 0}},
      {"PSS MGF1 over another hash", {pss([&](Pss& p) { p.mgfHash = sha384; }), 0}},
      {"PSS another MGF",
       {pss([](Pss& p) {
          p.mgf = {1, 2, 3};
        }),
        0}},
      {"PSS sha1",
       {pss([](Pss& p) {
          // Hash, MGF1 hash and the 20-byte salt agree with each other here, yet PSS over SHA-1
          // has no number in the table.
          p.hash = p.mgfHash = {1, 3, 14, 3, 2, 26};
          p.salt = 20;
        }),
        0}},
      {"PSS hash with a non-NULL parameter",
       {PssAlgorithm([](der::Writer& a) {
          // Built by hand because AlgorithmIdentifier can write a NULL parameter or none, but not
          // the INTEGER 0 needed here.
          a.AddSequence([](der::Writer& s) {
            s.AddConstructed(der::ContextConstructed(0), [](der::Writer& b) {
              b.AddSequence([](der::Writer& h) {
                h.AddOid({2, 16, 840, 1, 101, 3, 4, 2, 1});
                h.AddInteger(0);
              });
            });
          });
        }),
        0}},
      {"PSS with an extra field", {pss([](Pss& p) { p.extra = true; }), 0}},
      {"PSS without parameters", {AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 10}, false), 0}},
      {"PSS with a NULL parameter", {AlgorithmIdentifier({1, 2, 840, 113549, 1, 1, 10}), 0}},
  };
  for (const auto& [why, c] : cases) {
    SCOPED_TRACE(why);
    EXPECT_EQ(SignatureAlgorithmNumber(c.first), c.second);
  }
}

}  // namespace
}  // namespace vantro::crt

namespace vantro::crt {
namespace {

// Every truncation and every single-bit change of a real certificate either
// parses or fails with a parser text; none reads out of bounds (the sanitizer
// build runs this too).
TEST(ParseCertificateDER, DamagedCertificatesFailCleanly) {
  FILE* f = std::fopen(VANTRO_FIXTURES "/parse/listed.crt", "rb");
  ASSERT_NE(f, nullptr);
  // The buffer is cut down to what was read, so the fixture has to fit into 4096 bytes.
  std::string pem(4096, '\0');
  pem.resize(std::fread(pem.data(), 1, pem.size(), f));
  std::fclose(f);
  auto block = DecodeFirstPEM(pem);
  ASSERT_TRUE(block);
  const Bytes good = block->bytes;
  // The undamaged certificate must pass first; otherwise failures of the damaged copies would say
  // nothing.
  ASSERT_EQ(Summarize(good), "");

  auto check = [](const Bytes& der) {
    std::string error = Summarize(der);
    // Both outcomes are accepted, since a flipped bit in the signature or in a name's text may
    // leave a certificate that still parses. An error must carry the parser's own prefix.
    EXPECT_TRUE(error.empty() || error.starts_with("x509: ")) << error;
  };
  // Runs from no bytes up to one byte short of the whole. Each prefix is copied into its own
  // vector, so a read past its end leaves the allocation's valid range, where a sanitizer can
  // notice it.
  for (size_t n = 0; n < good.size(); ++n) check(Bytes(good.begin(), good.begin() + n));
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A new copy for each flip keeps the damage to a single bit; for bit 3 the mask is 1 << 3,
      // or 0x08. The parser runs eight times for each byte of the certificate.
      Bytes damaged = good;
      damaged[i] ^= static_cast<uint8_t>(1 << bit);
      check(damaged);
    }
  }
}

}  // namespace
}  // namespace vantro::crt

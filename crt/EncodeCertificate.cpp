// X.509 v3 certificate encoder (RFC 5280, section 4.1) for our two profiles:
// the self-signed root and the server certificates it signs. The structure is
// written with our DER writer; hashing, RSA signing and verification are
// OpenSSL's. The steps run in a fixed order and the first failure wins, so the
// caller always sees the same text for the same bad input.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>

#include "crt/crt.h"
#include "crt/internal.h"
#include "utils/utf8.h"

namespace vantro::crt {
namespace {

// ---- Object identifiers ---------------------------------------------------------

const der::Oid kSha256WithRSA = {1, 2, 840, 113549, 1, 1, 11};
const der::Oid kRSAEncryption = {1, 2, 840, 113549, 1, 1, 1};
const der::Oid kKeyUsage = {2, 5, 29, 15};
const der::Oid kExtKeyUsage = {2, 5, 29, 37};
const der::Oid kBasicConstraints = {2, 5, 29, 19};
const der::Oid kSubjectKeyId = {2, 5, 29, 14};
const der::Oid kAuthorityKeyId = {2, 5, 29, 35};
const der::Oid kSubjectAltName = {2, 5, 29, 17};
const der::Oid kCrlDistributionPoints = {2, 5, 29, 31};
const der::Oid kAuthorityInfoAccess = {1, 3, 6, 1, 5, 5, 7, 1, 1};
const der::Oid kCaIssuers = {1, 3, 6, 1, 5, 5, 7, 48, 2};

// ---- Names (RFC 5280, 4.1.2.4) --------------------------------------------------

bool IsPrintableChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
      return true;
    default:
      return false;
  }
}

// AttributeTypeAndValue with the value as PrintableString when every
// character allows it, UTF8String otherwise.
Result<Bytes> EncodeAttribute(const der::Oid& type, std::string_view value) {
  bool printable = true;
  for (char c : value) printable = printable && IsPrintableChar(static_cast<unsigned char>(c));
  if (!printable && !utf8::IsValid(value)) return Fail("asn1: string not valid UTF-8");
  der::Writer w;
  w.AddSequence([&](der::Writer& atv) {
    atv.AddOid(type);
    atv.AddString(printable ? der::kPrintableString : der::kUtf8String, value);
  });
  return w.Take();
}

// One RDN per attribute type; a list of values is one multi-valued RDN, its
// members sorted as DER's SET OF requires.
Result<void> AddRdn(std::vector<Bytes>& rdns, const der::Oid& type,
                    const std::vector<std::string>& values) {
  if (values.empty()) return {};
  std::vector<Bytes> attributes;
  for (const std::string& v : values) {
    auto atv = EncodeAttribute(type, v);
    if (!atv) return Fail(atv.error());
    attributes.push_back(std::move(*atv));
  }
  der::Writer set;
  set.AddSetOf(std::move(attributes));
  rdns.push_back(set.Take());
  return {};
}

Result<Bytes> EncodeName(const IssuanceTemplate& t) {
  auto single = [](const std::string& s) {
    return s.empty() ? std::vector<std::string>{} : std::vector<std::string>{s};
  };
  const std::pair<der::Oid, std::vector<std::string>> parts[] = {
      {{2, 5, 4, 6}, t.country},
      {{2, 5, 4, 8}, t.province},
      {{2, 5, 4, 7}, t.locality},
      {{2, 5, 4, 9}, t.streetAddress},
      {{2, 5, 4, 17}, t.postalCode},
      {{2, 5, 4, 10}, t.organization},
      {{2, 5, 4, 11}, t.organizationalUnit},
      {{2, 5, 4, 3}, single(t.commonName)},
      {{2, 5, 4, 5}, single(t.serialNumberAttribute)},
  };
  std::vector<Bytes> rdns;
  for (const auto& [type, values] : parts) {
    if (auto r = AddRdn(rdns, type, values); !r) return Fail(r.error());
  }
  der::Writer w;
  w.AddSequence([&](der::Writer& seq) {
    for (const Bytes& rdn : rdns) seq.AddRaw(rdn);
  });
  return w.Take();
}

// ---- Keys -----------------------------------------------------------------------

Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || bn == nullptr) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
Result<Bytes> RSAPublicKeyDER(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail("x509: only RSA keys are supported");
  }
  Bytes n = BnParam(key, OSSL_PKEY_PARAM_RSA_N);
  Bytes e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
  if (n.empty() || e.empty()) return Fail("x509: cannot read the RSA public key");
  der::Writer w;
  w.AddSequence([&](der::Writer& seq) {
    seq.AddUnsignedInteger(n);
    seq.AddUnsignedInteger(e);
  });
  return w.Take();
}

void AddAlgorithm(der::Writer& w, const der::Oid& oid) {
  w.AddSequence([&](der::Writer& alg) {
    alg.AddOid(oid);
    alg.AddNull();
  });
}

// The RSAPublicKey DER inside an SPKI, or nothing when it is not one.
std::optional<Bytes> NormalisedRSAKeyOf(Span spki) {
  der::Reader in(spki), seq, alg, rsa;
  Span bits;
  uint8_t unused = 0;
  der::Oid oid;
  if (!in.ReadElement(der::kSequence, &seq) || !seq.ReadElement(der::kSequence, &alg) ||
      !alg.ReadOid(&oid) || oid != kRSAEncryption || !seq.ReadBitString(&bits, &unused) ||
      unused != 0) {
    return std::nullopt;
  }
  Span n, e;
  der::Reader key(bits);
  if (!key.ReadElement(der::kSequence, &rsa) || !key.ExpectEnd() || !rsa.ReadIntegerBytes(&n) ||
      !rsa.ReadIntegerBytes(&e) || !rsa.ExpectEnd()) {
    return std::nullopt;
  }
  der::Writer w;
  w.AddSequence([&](der::Writer& s) {
    s.AddUnsignedInteger(n);
    s.AddUnsignedInteger(e);
  });
  return w.Take();
}

// ---- Extensions (RFC 5280, 4.2) ---------------------------------------------------

// Double-quoted with backslash escapes, so that the refused name reads back unambiguously.
bool IsPrintableRune(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;  // C0, DEL, C1
  if (cp == 0xa0 || cp == 0xad) return false;                // NBSP, soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
      (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff) {
    return false;  // other spaces, separators and format characters
  }
  if (cp >= 0xd800 && cp <= 0xdfff) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  if (cp >= 0xfdd0 && cp <= 0xfdef) return false;  // noncharacters
  if ((cp & 0xfffe) == 0xfffe) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;  // interlinear annotation
  if (cp >= 0xf0000) return false;                 // supplementary private use
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // A valid UTF-8 sequence at i, else one invalid byte.
    if (utf8::Decoded d = utf8::DecodeAt(s, i); d.len > 1) {
      size_t len = d.len;
      uint32_t cp = d.cp;
      if (IsPrintableRune(cp)) {
        out += s.substr(i, len);
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", cp);
        out += buf;
      }
      i += len;
      continue;
    }
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
    ++i;
  }
  out += '"';
  return out;
}

void AddExtension(der::Writer& exts, const der::Oid& id, bool critical, const Bytes& value) {
  exts.AddSequence([&](der::Writer& ext) {
    ext.AddOid(id);
    if (critical) ext.AddBoolean(true);  // DEFAULT FALSE is never written
    ext.AddOctetString(value);
  });
}

// KeyUsage BIT STRING: bit n of RFC 5280 is the n-th bit from the most
// significant end; trailing zero bits are dropped.
Bytes KeyUsageValue(unsigned usage) {
  Bytes bits;
  int highest = -1;
  for (int n = 0; n < 16; ++n) {
    if ((usage >> n & 1) == 0) continue;
    size_t index = static_cast<size_t>(n / 8);
    if (bits.size() <= index) bits.resize(index + 1);
    bits[index] |= static_cast<uint8_t>(0x80 >> (n % 8));
    highest = n;
  }
  der::Writer w;
  w.AddBitString(bits, static_cast<uint8_t>(7 - highest % 8));
  return w.Take();
}

// cRLDistributionPoints (RFC 5280, 4.2.1.13) and authorityInfoAccess with
// caIssuers (4.2.2.1), each one uniformResourceIdentifier.
Result<void> AddPublicationExtensions(der::Writer& exts, const IssuanceTemplate& t) {
  for (const std::string* uri : {&t.crlDistributionPoint, &t.caIssuers}) {
    for (char c : *uri) {
      if (static_cast<unsigned char>(c) > 0x7f) {
        return Fail("x509: " + Quote(*uri) + " cannot be encoded as an IA5String");
      }
    }
  }
  const uint8_t kUri = der::ContextPrimitive(6);
  if (!t.crlDistributionPoint.empty()) {
    der::Writer v;
    v.AddSequence([&](der::Writer& points) {
      points.AddSequence([&](der::Writer& point) {
        point.AddConstructed(der::ContextConstructed(0), [&](der::Writer& name) {
          name.AddConstructed(der::ContextConstructed(0), [&](der::Writer& fullName) {
            fullName.AddString(kUri, t.crlDistributionPoint);
          });
        });
      });
    });
    AddExtension(exts, kCrlDistributionPoints, false, v.bytes());
  }
  if (!t.caIssuers.empty()) {
    der::Writer v;
    v.AddSequence([&](der::Writer& access) {
      access.AddSequence([&](der::Writer& description) {
        description.AddOid(kCaIssuers);
        description.AddString(kUri, t.caIssuers);
      });
    });
    AddExtension(exts, kAuthorityInfoAccess, false, v.bytes());
  }
  return {};
}

Result<Bytes> EncodeExtensions(const IssuanceTemplate& t, const Bytes& issuer, const Bytes& subject,
                               const Bytes& publicKey, const Certificate* parent) {
  der::Writer exts;
  if (t.keyUsage != 0) AddExtension(exts, kKeyUsage, true, KeyUsageValue(t.keyUsage));
  if (!t.extKeyUsage.empty()) {
    der::Writer v;
    v.AddSequence([&](der::Writer& seq) {
      for (const der::Oid& oid : t.extKeyUsage) seq.AddOid(oid);
    });
    AddExtension(exts, kExtKeyUsage, false, v.bytes());
  }
  if (t.isCA) {
    der::Writer v;
    v.AddSequence([](der::Writer& seq) { seq.AddBoolean(true); });
    AddExtension(exts, kBasicConstraints, true, v.bytes());
    // Method 1 of RFC 5280, 4.2.1.2: SHA-1 of the RSAPublicKey DER.
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(publicKey.data(), publicKey.size(), digest);
    der::Writer id;
    id.AddOctetString(digest);
    AddExtension(exts, kSubjectKeyId, false, id.bytes());
  }
  if (parent != nullptr && issuer != subject) {
    if (auto keyId = internal::SubjectKeyIdOf(*parent)) {
      der::Writer v;
      v.AddSequence([&](der::Writer& seq) { seq.AddElement(der::ContextPrimitive(0), *keyId); });
      AddExtension(exts, kAuthorityKeyId, false, v.bytes());
    }
  }
  if (!t.dnsNames.empty()) {
    for (const std::string& name : t.dnsNames) {
      for (char c : name) {
        if (static_cast<unsigned char>(c) > 0x7f) {
          return Fail("x509: " + Quote(name) + " cannot be encoded as an IA5String");
        }
      }
    }
    der::Writer v;
    v.AddSequence([&](der::Writer& seq) {
      for (const std::string& name : t.dnsNames) seq.AddString(der::ContextPrimitive(2), name);
    });
    // With an empty subject the names are the only identity (RFC 5280, 4.2.1.6).
    const bool emptySubject = subject == Bytes{0x30, 0x00};
    AddExtension(exts, kSubjectAltName, emptySubject, v.bytes());
  }
  if (auto r = AddPublicationExtensions(exts, t); !r) return Fail(r.error());
  return exts.Take();
}

}  // namespace

Result<Bytes> EncodeCertificate(const IssuanceTemplate& tmpl, EVP_PKEY* subjectKey,
                                const Certificate* parent, EVP_PKEY* signerKey) {
  // 1. Serial numbers are positive integers (RFC 5280, 4.1.2.2); zero passes.
  bool zero = true;
  for (uint8_t b : tmpl.serialMagnitude) zero = zero && b == 0;
  if (tmpl.serialNegative && !zero) return Fail("x509: serial number must be positive");

  // 2. Names. A self-signed certificate's issuer is its own subject.
  auto subject = EncodeName(tmpl);
  if (!subject) return Fail(subject.error());
  Bytes issuer =
      parent != nullptr ? Bytes(parent->subject.begin(), parent->subject.end()) : *subject;

  auto publicKey = RSAPublicKeyDER(subjectKey);
  if (!publicKey) return Fail(publicKey.error());

  // 3. The signing key must be the one the issuing certificate certifies.
  if (parent != nullptr) {
    auto signerPublic = RSAPublicKeyDER(signerKey);
    auto parentPublic = NormalisedRSAKeyOf(parent->subjectPublicKeyInfo);
    if (!signerPublic || !parentPublic || *signerPublic != *parentPublic) {
      return Fail("x509: provided PrivateKey doesn't match parent's PublicKey");
    }
  }

  // 4. Extensions.
  auto extensions = EncodeExtensions(tmpl, issuer, *subject, *publicKey, parent);
  if (!extensions) return Fail(extensions.error());

  // 5. TBSCertificate.
  der::Writer tbsWriter;
  bool timesOk = true;
  tbsWriter.AddSequence([&](der::Writer& tbs) {
    tbs.AddConstructed(der::ContextConstructed(0), [](der::Writer& v) { v.AddInteger(2); });
    tbs.AddUnsignedInteger(tmpl.serialMagnitude);
    AddAlgorithm(tbs, kSha256WithRSA);
    tbs.AddRaw(issuer);
    tbs.AddSequence([&](der::Writer& validity) {
      timesOk = validity.AddTime(tmpl.notBefore) && validity.AddTime(tmpl.notAfter);
    });
    tbs.AddRaw(*subject);
    tbs.AddSequence([&](der::Writer& spki) {
      AddAlgorithm(spki, kRSAEncryption);
      spki.AddBitString(*publicKey);
    });
    if (!extensions->empty()) {
      tbs.AddConstructed(der::ContextConstructed(3), [&](der::Writer& e) {
        e.AddSequence([&](der::Writer& seq) { seq.AddRaw(*extensions); });
      });
    }
  });
  if (!timesOk) return Fail("asn1: structure error: cannot represent time as GeneralizedTime");
  const Bytes& tbs = tbsWriter.bytes();

  // 6. and 7. Sign, then make sure the signature verifies before handing it out.
  auto signature = internal::SignSha256(signerKey, tbs);
  if (!signature) return Fail(signature.error());
  if (auto ok = internal::VerifySha256(signerKey, tbs, *signature); !ok) return Fail(ok.error());

  // 8. Certificate.
  der::Writer cert;
  cert.AddSequence([&](der::Writer& seq) {
    seq.AddRaw(tbs);
    AddAlgorithm(seq, kSha256WithRSA);
    seq.AddBitString(*signature);
  });
  return cert.Take();
}

}  // namespace vantro::crt

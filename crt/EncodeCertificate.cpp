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

#include "crt/internal.h"
#include "utils/utf8.h"

namespace vantro::crt {
namespace {

using namespace internal;  // NOLINT: the shared OIDs and helpers

// ---- Names (RFC 5280, 4.1.2.4) --------------------------------------------------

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

// A SubjectPublicKeyInfo's two parts: the algorithm and the key bits.
struct PublicKey {
  der::Oid algorithm;
  std::optional<der::Oid> curve;  // ECDSA: the namedCurve parameter; RSA: NULL
  Bytes bits;                     // RSAPublicKey DER, or the uncompressed EC point
};

// RSA (RFC 3279, 2.3.1) and ECDSA on P-256 or P-384 (RFC 5480, 2).
Result<PublicKey> PublicKeyOf(EVP_PKEY* key) {
  const int type = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  if (type == EVP_PKEY_RSA) {
    auto bits = RSAPublicKeyDER(key);
    if (!bits) return Fail(bits.error());
    return PublicKey{kRsaEncryption, std::nullopt, std::move(*bits)};
  }
  if (type == EVP_PKEY_EC) {
    auto curve = CurveOf(key);
    if (!curve) return Fail("x509: only the P-256 and P-384 curves are supported");
    // Uncompressed, as RFC 5480, 2.2 requires of certificates.
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       "uncompressed") != 1) {
      ERR_clear_error();
    }
    // Through the legacy interface too: a key on a PKCS #11 token comes from
    // an engine, which answers no provider parameters.
    unsigned char* encoded = nullptr;
    const size_t len = EVP_PKEY_get1_encoded_public_key(key, &encoded);
    Bytes point(encoded, encoded + len);
    OPENSSL_free(encoded);
    if (len == 0 || point[0] != 0x04) {
      ERR_clear_error();
      return Fail("x509: cannot read the EC public key");
    }
    return PublicKey{kEcPublicKey, curve, std::move(point)};
  }
  return Fail("x509: only RSA and ECDSA keys are supported");
}

void AddSubjectPublicKeyInfo(der::Writer& w, const PublicKey& key) {
  w.AddSequence([&](der::Writer& spki) {
    spki.AddSequence([&](der::Writer& alg) {
      alg.AddOid(key.algorithm);
      if (key.curve) {
        alg.AddOid(*key.curve);
      } else {
        alg.AddNull();
      }
    });
    spki.AddBitString(key.bits);
  });
}

// The RSAPublicKey DER inside an SPKI, or nothing when it is not one.
std::optional<Bytes> NormalisedRSAKeyOf(Span spki) {
  der::Reader in(spki), seq, alg, rsa;
  Span bits;
  uint8_t unused = 0;
  der::Oid oid;
  if (!in.ReadElement(der::kSequence, &seq) || !seq.ReadElement(der::kSequence, &alg) ||
      !alg.ReadOid(&oid) || oid != kRsaEncryption || !seq.ReadBitString(&bits, &unused) ||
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

// Whether signerKey is the key the issuing certificate certifies.
bool SignerMatchesParent(EVP_PKEY* signerKey, const Certificate& parent) {
  if (EVP_PKEY_get_base_id(signerKey) == EVP_PKEY_RSA) {
    auto signerPublic = RSAPublicKeyDER(signerKey);
    auto parentPublic = NormalisedRSAKeyOf(parent.subjectPublicKeyInfo);
    return signerPublic && parentPublic && *signerPublic == *parentPublic;
  }
  const unsigned char* p = parent.subjectPublicKeyInfo.data();
  utils::PKeyPtr parentKey(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(parent.subjectPublicKeyInfo.size())));
  const bool same = parentKey && EVP_PKEY_eq(signerKey, parentKey.get()) == 1;
  ERR_clear_error();
  return same;
}

// ---- Extensions (RFC 5280, 4.2) ---------------------------------------------------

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

// NameConstraints ::= SEQUENCE { permittedSubtrees [0] GeneralSubtrees, ... }
// with GeneralSubtree ::= SEQUENCE { base GeneralName } (minimum 0 is the
// default and maximum is never used; RFC 5280, 4.2.1.10).
Bytes NameConstraintsValue(const IssuanceTemplate& t) {
  der::Writer w;
  w.AddSequence([&](der::Writer& nc) {
    nc.AddConstructed(der::ContextConstructed(0), [&](der::Writer& subtrees) {
      for (const std::string& domain : t.permittedDNSDomains) {
        subtrees.AddSequence([&](der::Writer& s) { s.AddString(kDnsNameTag, domain); });
      }
      for (const Bytes& range : t.permittedIPRanges) {
        subtrees.AddSequence([&](der::Writer& s) { s.AddElement(kIpAddressTag, range); });
      }
    });
  });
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

// Method 1 of RFC 5280, 4.2.1.2: SHA-1 of the subjectPublicKey bits.
void AddSubjectKeyId(der::Writer& exts, Span keyBits) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(keyBits.data(), keyBits.size(), digest);
  der::Writer id;
  id.AddOctetString(digest);
  AddExtension(exts, kSubjectKeyId, false, id.bytes());
}

Result<Bytes> EncodeExtensions(const IssuanceTemplate& t, const Bytes& issuer, const Bytes& subject,
                               Span publicKey, const Certificate* parent) {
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
    v.AddSequence([&](der::Writer& seq) {
      seq.AddBoolean(true);
      if (t.pathLen >= 0) seq.AddInteger(t.pathLen);
    });
    AddExtension(exts, kBasicConstraints, true, v.bytes());
    AddSubjectKeyId(exts, publicKey);
  } else {
    static const Bytes kNotCa = {der::kSequence, 0};  // cA FALSE, the default, left out
    if (t.leafBasicConstraints) AddExtension(exts, kBasicConstraints, true, kNotCa);
    if (t.leafKeyId) AddSubjectKeyId(exts, publicKey);
  }
  if (!t.permittedDNSDomains.empty() || !t.permittedIPRanges.empty()) {
    // Critical, as RFC 5280 asks, so that a verifier that cannot enforce the
    // constraints refuses the chain instead of ignoring them.
    AddExtension(exts, kNameConstraints, true, NameConstraintsValue(t));
  }
  if (parent != nullptr && issuer != subject) {
    if (auto keyId = SubjectKeyIdOf(*parent)) {
      der::Writer v;
      v.AddSequence([&](der::Writer& seq) { seq.AddElement(der::ContextPrimitive(0), *keyId); });
      AddExtension(exts, kAuthorityKeyId, false, v.bytes());
    }
  }
  if (!t.dnsNames.empty() || !t.ipAddresses.empty() || !t.emailAddresses.empty()) {
    for (const auto* list : {&t.dnsNames, &t.emailAddresses}) {
      for (const std::string& name : *list) {
        for (char c : name) {
          if (static_cast<unsigned char>(c) > 0x7f) {
            return Fail("x509: " + Quote(name) + " cannot be encoded as an IA5String");
          }
        }
      }
    }
    der::Writer v;
    v.AddSequence([&](der::Writer& seq) {
      for (const std::string& name : t.dnsNames) seq.AddString(kDnsNameTag, name);
      for (const Bytes& address : t.ipAddresses) seq.AddElement(kIpAddressTag, address);
      for (const std::string& email : t.emailAddresses) seq.AddString(kRfc822NameTag, email);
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

  // The key bits: of the key given, or of a SubjectPublicKeyInfo received.
  std::optional<PublicKey> publicKey;
  Span keyBits;
  if (tmpl.subjectPublicKeyInfo.empty()) {
    auto encoded = PublicKeyOf(subjectKey);
    if (!encoded) return Fail(encoded.error());
    publicKey = std::move(*encoded);
    keyBits = publicKey->bits;
  } else {
    der::Reader in(tmpl.subjectPublicKeyInfo), spki;
    Span alg;
    uint8_t unused = 0;
    if (!in.ReadElement(der::kSequence, &spki) || !in.ExpectEnd() ||
        !spki.ReadElement(der::kSequence, &alg) || !spki.ReadBitString(&keyBits, &unused) ||
        !spki.ExpectEnd()) {
      return Fail("x509: malformed public key");
    }
  }
  auto scheme = SchemeOf(signerKey);
  if (!scheme) return Fail(scheme.error());

  // 3. The signing key must be the one the issuing certificate certifies.
  if (parent != nullptr && !SignerMatchesParent(signerKey, *parent)) {
    return Fail("x509: provided PrivateKey doesn't match parent's PublicKey");
  }

  // 4. Extensions.
  auto extensions = EncodeExtensions(tmpl, issuer, *subject, keyBits, parent);
  if (!extensions) return Fail(extensions.error());

  // 5. TBSCertificate.
  der::Writer tbsWriter;
  bool timesOk = true;
  tbsWriter.AddSequence([&](der::Writer& tbs) {
    tbs.AddConstructed(der::ContextConstructed(0), [](der::Writer& v) { v.AddInteger(2); });
    tbs.AddUnsignedInteger(tmpl.serialMagnitude);
    AddSignatureAlgorithm(tbs, *scheme);
    tbs.AddRaw(issuer);
    tbs.AddSequence([&](der::Writer& validity) {
      timesOk = validity.AddTime(tmpl.notBefore) && validity.AddTime(tmpl.notAfter);
    });
    tbs.AddRaw(*subject);
    if (publicKey) {
      AddSubjectPublicKeyInfo(tbs, *publicKey);
    } else {
      tbs.AddRaw(tmpl.subjectPublicKeyInfo);
    }
    if (!extensions->empty()) {
      tbs.AddConstructed(der::ContextConstructed(3), [&](der::Writer& e) {
        e.AddSequence([&](der::Writer& seq) { seq.AddRaw(*extensions); });
      });
    }
  });
  if (!timesOk) return Fail("asn1: structure error: cannot represent time as GeneralizedTime");
  if (!tbsWriter.ok()) return Fail("asn1: structure error: a value has no DER form");
  const Bytes& tbs = tbsWriter.bytes();

  // 6. to 8. Sign, make sure the signature verifies before handing it out,
  // and wrap the Certificate.
  return SignTbsWith(*scheme, signerKey, tbs);
}

}  // namespace vantro::crt

// X.509 certificate structure, RFC 5280 section 4.1, read with the strict DER
// reader. Only the structure is checked here; names, extension contents and
// signatures are interpreted by their users.
#include <algorithm>
#include <memory>

#include "crt/internal.h"

namespace vantro::crt {
namespace {

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL },
// nothing after the parameters.
bool ReadAlgorithmIdentifier(der::Reader& in, Span* whole) {
  internal::AlgorithmIdentifier alg;
  if (!internal::ReadAlgorithmIdentifier(in, &alg) || alg.trailing) return false;
  if (whole != nullptr) *whole = alg.whole;
  return true;
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
bool ReadValidity(der::Reader& in, Certificate* cert) {
  der::Reader validity;
  return in.ReadElement(der::kSequence, &validity) && validity.ReadTime(&cert->notBefore) &&
         validity.ReadTime(&cert->notAfter) && validity.ExpectEnd();
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//                                     subjectPublicKey BIT STRING }
bool ReadSubjectPublicKeyInfo(der::Reader& in, Span* whole) {
  der::Reader spki;
  if (!in.ReadElement(der::kSequence, &spki, whole)) return false;
  Span key;
  uint8_t unused = 0;
  return ReadAlgorithmIdentifier(spki, nullptr) && spki.ReadBitString(&key, &unused) &&
         spki.ExpectEnd();
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING }
bool ReadExtension(der::Reader& in, Extension* ext) {
  der::Reader seq;
  if (!in.ReadElement(der::kSequence, &seq) || !seq.ReadOid(&ext->id)) return false;
  if (seq.PeekTag() == der::kBoolean && !seq.ReadBoolean(&ext->critical)) return false;
  return seq.ReadOctetString(&ext->value) && seq.ExpectEnd();
}

// extensions [3] EXPLICIT SEQUENCE SIZE (1..MAX) OF Extension; RFC 5280
// 4.2: a certificate must not hold two instances of one extension.
Result<void> ReadExtensions(der::Reader& box, std::vector<Extension>* out) {
  der::Reader list;
  if (!box.ReadElement(der::kSequence, &list) || !box.ExpectEnd() || list.Empty()) {
    return Fail("x509: malformed extensions");
  }
  while (!list.Empty()) {
    Extension ext;
    if (!ReadExtension(list, &ext)) return Fail("x509: malformed extension");
    bool duplicate =
        std::any_of(out->begin(), out->end(), [&](const Extension& e) { return e.id == ext.id; });
    if (duplicate) return Fail("x509: certificate contains duplicate extensions");
    out->push_back(std::move(ext));
  }
  return {};
}

// TBSCertificate, RFC 5280 4.1.2. Versions are numbered as encoded: 0 is v1.
Result<void> ReadTbsCertificate(der::Reader& tbs, Certificate* cert, Span* innerAlgorithm) {
  der::Reader versionBox;
  bool hasVersion = false;
  int64_t version = 0;
  if (!tbs.ReadOptional(der::ContextConstructed(0), &versionBox, &hasVersion)) {
    return Fail("x509: malformed version");
  }
  if (hasVersion && (!versionBox.ReadInt64(&version) || !versionBox.ExpectEnd())) {
    return Fail("x509: malformed version");
  }
  if (version < 0 || version > 2) return Fail("x509: invalid version");

  if (!tbs.ReadIntegerBytes(&cert->serial)) return Fail("x509: malformed serial number");
  if ((cert->serial[0] & 0x80) != 0) return Fail("x509: negative serial number");
  if (!ReadAlgorithmIdentifier(tbs, innerAlgorithm)) {
    return Fail("x509: malformed signature algorithm identifier");
  }
  der::Reader name;
  if (!tbs.ReadElement(der::kSequence, &name, &cert->issuer)) return Fail("x509: malformed issuer");
  if (!ReadValidity(tbs, cert)) return Fail("x509: malformed validity");
  if (!tbs.ReadElement(der::kSequence, &name, &cert->subject)) {
    return Fail("x509: malformed subject");
  }
  if (!ReadSubjectPublicKeyInfo(tbs, &cert->subjectPublicKeyInfo)) {
    return Fail("x509: malformed subject public key info");
  }

  // issuerUniqueID [1] and subjectUniqueID [2]: IMPLICIT BIT STRING, v2 and v3.
  for (unsigned n : {1u, 2u}) {
    der::Reader uid;
    bool present = false;
    if (!tbs.ReadOptional(der::ContextPrimitive(n), &uid, &present) || (present && version < 1)) {
      return Fail("x509: malformed unique identifier");
    }
  }

  der::Reader extBox;
  bool hasExtensions = false;
  if (!tbs.ReadOptional(der::ContextConstructed(3), &extBox, &hasExtensions)) {
    return Fail("x509: malformed extensions");
  }
  if (hasExtensions) {
    if (version != 2) return Fail("x509: extensions in a certificate before version 3");
    if (auto r = ReadExtensions(extBox, &cert->extensions); !r) return r;
  }
  if (!tbs.ExpectEnd()) return Fail("x509: malformed tbs certificate");
  return {};
}

}  // namespace

Result<std::unique_ptr<Certificate>> ParseCertificateDER(Span input) {
  auto cert = std::make_unique<Certificate>();
  cert->der.assign(input.begin(), input.end());

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
  //                            signatureValue BIT STRING }
  der::Reader outer(cert->der);
  der::Reader seq;
  if (!outer.ReadElement(der::kSequence, &seq)) return Fail("x509: malformed certificate");
  if (!outer.ExpectEnd()) return Fail("x509: trailing data after the certificate");

  der::Reader tbs;
  if (!seq.ReadElement(der::kSequence, &tbs, &cert->tbs)) {
    return Fail("x509: malformed tbs certificate");
  }
  Span innerAlgorithm;
  if (auto r = ReadTbsCertificate(tbs, cert.get(), &innerAlgorithm); !r) return Fail(r.error());

  if (!ReadAlgorithmIdentifier(seq, &cert->signatureAlgorithm)) {
    return Fail("x509: malformed signature algorithm identifier");
  }
  uint8_t unusedBits = 0;
  if (!seq.ReadBitString(&cert->signature, &unusedBits) || unusedBits != 0) {
    return Fail("x509: malformed signature");
  }
  if (!seq.ExpectEnd()) return Fail("x509: malformed certificate");

  // RFC 5280 4.1.1.2: the outer algorithm must equal the signed one, or the
  // unsigned outer field could claim another algorithm than the signer used.
  if (!std::ranges::equal(innerAlgorithm, cert->signatureAlgorithm)) {
    return Fail("x509: inner and outer signature algorithm identifiers don't match");
  }
  return cert;
}

}  // namespace vantro::crt

// X.509 v2 CRL encoder (RFC 5280, section 5). The structure is written with
// our DER writer; hashing and signing (RSA or ECDSA, as the root's key) are
// OpenSSL's.
#include "crt/crt.h"
#include "crt/internal.h"

namespace vantro::crt {
namespace {

using namespace internal;  // NOLINT: the shared OIDs and signing helpers

constexpr uint8_t kEnumerated = 0x0a;

// The issuer's subjectKeyIdentifier, or (for a root without one) method 1 of
// RFC 5280, 4.2.1.2 over its subjectPublicKey bits, so the CRL always has the
// authorityKeyIdentifier that 5.2.1 requires.
Result<Bytes> IssuerKeyId(const Certificate& issuer) {
  if (auto id = SubjectKeyIdOf(issuer)) return *id;
  return KeyIdentifier(issuer.subjectPublicKeyInfo);
}

// Entry extension: a reasonCode, left out for unspecified (RFC 5280, 5.3.1).
void AddEntry(der::Writer& list, const RevokedEntry& e, bool& timesOk) {
  list.AddSequence([&](der::Writer& entry) {
    entry.AddElement(der::kInteger, e.serial);
    timesOk = entry.AddTime(e.date) && timesOk;
    if (e.reason == kReasonUnspecified) return;
    entry.AddSequence([&](der::Writer& exts) {
      der::Writer value;
      value.AddElement(kEnumerated, Bytes{static_cast<uint8_t>(e.reason)});
      AddExtension(exts, kReasonCode, false, value.bytes());
    });
  });
}

}  // namespace

Result<Bytes> EncodeCRL(const CrlContent& crl, const Certificate& issuer, EVP_PKEY* issuerKey) {
  if (crl.number < 0) return Fail("x509: CRL number must not be negative");
  for (const RevokedEntry& e : crl.revoked) {
    if (e.serial.empty() || !IsReasonCode(e.reason)) {
      return Fail("x509: malformed revocation entry");
    }
  }
  auto keyId = IssuerKeyId(issuer);
  if (!keyId) return Fail(keyId.error());
  auto scheme = SchemeOf(issuerKey);
  if (!scheme) return Fail(scheme.error());

  der::Writer tbsWriter;
  bool timesOk = true;
  tbsWriter.AddSequence([&](der::Writer& tbs) {
    tbs.AddInteger(1);  // v2
    AddSignatureAlgorithm(tbs, *scheme);
    tbs.AddRaw(issuer.subject);
    timesOk = tbs.AddTime(crl.thisUpdate) && tbs.AddTime(crl.nextUpdate);
    // An empty list is left out rather than written empty (RFC 5280, 5.1.2.6).
    if (!crl.revoked.empty()) {
      tbs.AddSequence([&](der::Writer& list) {
        for (const RevokedEntry& e : crl.revoked) AddEntry(list, e, timesOk);
      });
    }
    tbs.AddConstructed(der::ContextConstructed(0), [&](der::Writer& explicitTag) {
      explicitTag.AddSequence([&](der::Writer& exts) {
        der::Writer aki;
        aki.AddSequence(
            [&](der::Writer& seq) { seq.AddElement(der::ContextPrimitive(0), *keyId); });
        AddExtension(exts, kAuthorityKeyId, false, aki.bytes());
        der::Writer number;
        number.AddInteger(crl.number);
        AddExtension(exts, kCrlNumber, false, number.bytes());
      });
    });
  });
  if (!timesOk) return Fail("asn1: structure error: cannot represent time as GeneralizedTime");
  if (!tbsWriter.ok()) return Fail("asn1: structure error: a value has no DER form");
  const Bytes& tbs = tbsWriter.bytes();

  return SignTbsWith(*scheme, issuerKey, tbs);
}

bool IsReasonCode(int64_t code) { return code >= 0 && code <= 10 && code != 7; }

std::optional<int> ReasonCodeOf(std::string_view name) {
  if (name == "unspecified") return kReasonUnspecified;
  if (name == "keyCompromise") return kReasonKeyCompromise;
  if (name == "superseded") return kReasonSuperseded;
  if (name == "cessationOfOperation") return kReasonCessationOfOperation;
  return std::nullopt;
}

std::string_view ReasonNameOf(int code) {
  switch (code) {
    case kReasonUnspecified:
      return "unspecified";
    case kReasonKeyCompromise:
      return "keyCompromise";
    case kReasonSuperseded:
      return "superseded";
    case kReasonCessationOfOperation:
      return "cessationOfOperation";
    default:
      return "";
  }
}

}  // namespace vantro::crt

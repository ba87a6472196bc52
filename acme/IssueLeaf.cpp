// The certificate a finalized order gets (RFC 5280 profile for TLS servers):
// empty subject with the names in a critical subjectAltName, serverAuth and
// clientAuth, not a CA, keys identified both ways, ACME_CERT_DAYS of validity
// (90 by default, 1 to 825) starting a minute in the past for clocks that lag,
// never beyond the intermediate's own end; the intermediate's CRL is named
// as its distribution point.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "acme/internal.h"
#include "config/config.h"

namespace vantro::acme::internal {
namespace {

int64_t CertDays() { return config::Current().acmeCertDays; }

Bytes SubjectAltName(const std::vector<Identifier>& names) {
  der::Writer w;
  w.AddSequence([&](der::Writer& seq) {
    for (const Identifier& id : names) {
      if (id.type == "dns") {
        seq.AddString(der::ContextPrimitive(2), id.value);
        continue;
      }
      if (auto address = crt::ParseIPAddress(id.value)) {
        seq.AddElement(der::ContextPrimitive(7), *address);
      }
    }
  });
  return w.Take();
}

// DistributionPoint { distributionPoint [0] { fullName [0] { URI } } }.
Bytes CrlDistributionPoints(const std::string& url) {
  der::Writer w;
  w.AddSequence([&](der::Writer& points) {
    points.AddSequence([&](der::Writer& point) {
      point.AddConstructed(der::ContextConstructed(0), [&](der::Writer& name) {
        name.AddConstructed(der::ContextConstructed(0), [&](der::Writer& full) {
          full.AddString(der::ContextPrimitive(6), url);
        });
      });
    });
  });
  return w.Take();
}

}  // namespace

Result<IssuedCert> IssueLeaf(const Issuer& issuer, const CsrInfo& csr, const std::string& crlUrl) {
  auto serial = IdSerial();
  if (!serial) return Fail(serial.error());
  auto keyId = crt::KeyIdentifier(csr.spki);
  if (!keyId) return Fail(keyId.error());

  der::Writer exts;
  // digitalSignature, plus keyEncipherment for RSA keys (RSA key exchange).
  const bool rsa = EVP_PKEY_get_base_id(csr.key.get()) == EVP_PKEY_RSA;
  const Bytes keyUsage =
      rsa ? Bytes{der::kBitString, 2, 5, 0xa0} : Bytes{der::kBitString, 2, 7, 0x80};
  crt::AddExtension(exts, kKeyUsage, true, keyUsage);
  der::Writer eku;
  eku.AddSequence([](der::Writer& s) {
    s.AddOid(kServerAuth);
    s.AddOid(kClientAuth);
  });
  crt::AddExtension(exts, kExtKeyUsage, false, eku.bytes());
  const Bytes notCA = {der::kSequence, 0};
  crt::AddExtension(exts, kBasicConstraints, true, notCA);
  der::Writer ski;
  ski.AddOctetString(*keyId);
  crt::AddExtension(exts, kSubjectKeyId, false, ski.bytes());
  if (auto issuerId = crt::SubjectKeyIdOf(*issuer.cert)) {
    der::Writer aki;
    aki.AddSequence([&](der::Writer& s) { s.AddElement(der::ContextPrimitive(0), *issuerId); });
    crt::AddExtension(exts, kAuthorityKeyId, false, aki.bytes());
  }
  crt::AddExtension(exts, kSubjectAltName, true, SubjectAltName(csr.names));
  crt::AddExtension(exts, kCrlDistributionPoints, false, CrlDistributionPoints(crlUrl));

  const int64_t now = Now();
  TbsParts parts;
  parts.serial = std::move(*serial);
  parts.issuer = issuer.cert->subject;
  parts.subject = {der::kSequence, 0};
  parts.notBefore = now - 60;
  parts.notAfter = std::min(now + CertDays() * 86400, issuer.cert->notAfter);
  parts.spki = csr.spki;
  parts.extensions = exts.Take();
  IssuedCert out;
  out.serialHex = Hex(parts.serial);
  out.notAfter = parts.notAfter;
  auto leaf = SignCertificate(parts, *issuer.signer);
  if (!leaf) return Fail(leaf.error());
  out.leaf = std::move(*leaf);
  out.chainPem =
      crt::EncodePEM("CERTIFICATE", out.leaf) + crt::EncodePEM("CERTIFICATE", issuer.cert->der);
  return out;
}

}  // namespace vantro::acme::internal

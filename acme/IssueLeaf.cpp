// The certificate a finalized order gets (RFC 5280 profile for TLS servers):
// empty subject with the names in a critical subjectAltName, serverAuth and
// clientAuth, not a CA, keys identified both ways, ACME_CERT_DAYS of validity
// (90 by default, 1 to 825) starting a minute in the past for clocks that lag,
// never beyond the intermediate's own end; the intermediate's CRL is named
// as its distribution point. Written and signed by the issuer's one
// certificate encoder (ca::Issuer::Sign), from the CSR's public key as sent.
#include <algorithm>

#include "acme/internal.h"
#include "config/config.h"

namespace vantro::acme::internal {
namespace {

int64_t CertDays() { return config::Current().acmeCertDays; }

}  // namespace

Result<IssuedCert> IssueLeaf(const Issuer& issuer, const CsrInfo& csr, const std::string& crlUrl) {
  auto serial = IdSerial();
  if (!serial) return Fail(serial.error());
  const int64_t now = Now();
  crt::IssuanceTemplate t;
  t.serialMagnitude = std::move(*serial);
  t.notBefore = now - 60;
  t.notAfter = std::min(now + CertDays() * 86400, issuer.cert->notAfter);
  // digitalSignature, plus keyEncipherment for RSA keys (RSA key exchange).
  const bool rsa = EVP_PKEY_get_base_id(csr.key.get()) == EVP_PKEY_RSA;
  t.keyUsage = rsa ? 0x05 : 0x01;
  t.extKeyUsage = {kServerAuth, kClientAuth};
  t.leafBasicConstraints = true;
  t.leafKeyId = true;
  // Identifiers are sorted by type, so the names come in the order a
  // template writes them: every DNS name, then every address.
  for (const Identifier& id : csr.names) {
    if (id.type == "dns") {
      t.dnsNames.push_back(id.value);
    } else if (auto address = crt::ParseIPAddress(id.value)) {
      t.ipAddresses.push_back(std::move(*address));
    }
  }
  t.crlDistributionPoint = crlUrl;
  t.subjectPublicKeyInfo = csr.spki;

  IssuedCert out;
  out.serialHex = Hex(t.serialMagnitude);
  out.notAfter = t.notAfter;
  auto leaf = issuer.signer->Sign(t, nullptr);
  if (!leaf) return Fail(leaf.error());
  out.leaf = std::move(*leaf);
  out.chainPem =
      crt::EncodePEM("CERTIFICATE", out.leaf) + crt::EncodePEM("CERTIFICATE", issuer.cert->der);
  return out;
}

}  // namespace vantro::acme::internal

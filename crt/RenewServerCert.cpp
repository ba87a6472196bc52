// Issues the successor of a server certificate from the old certificate
// itself, so renewal needs nothing the store does not already hold.
#include <openssl/x509.h>

#include <ctime>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

// Serials are issuance times in seconds; a renewal in the same second as the
// issuance (or an older certificate from a clock ahead of ours) would repeat
// the old serial, and revoking one would revoke both. The next free one is
// taken instead.
void SetSerialAbove(IssuanceTemplate& t, Span oldSerial, int64_t now) {
  uint64_t old = 0;
  bool fits = oldSerial.size() <= 8 || (oldSerial.size() == 9 && oldSerial[0] == 0);
  for (uint8_t b : oldSerial) old = old << 8 | b;
  if (!oldSerial.empty() && (oldSerial[0] & 0x80) != 0) old = 0;  // negative: any positive is above
  uint64_t serial = now > 0 ? static_cast<uint64_t>(now) : 1;
  if (fits && serial <= old) serial = old + 1;
  t.serialNegative = false;
  t.serialMagnitude.resize(8);
  for (int i = 7; i >= 0; --i, serial >>= 8) {
    t.serialMagnitude[static_cast<size_t>(i)] = static_cast<uint8_t>(serial);
  }
}

std::vector<std::string> Values(const std::optional<std::vector<std::string>>& list) {
  return list.value_or(std::vector<std::string>{});
}

}  // namespace

Result<Bytes> RenewServerCert(const Certificate& caCert, EVP_PKEY* caKey, EVP_PKEY* newKey,
                              const Certificate& old) {
  auto summary = SummarizeCertificate(old);
  if (!summary) return Fail(summary.error());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  IssuanceTemplate tmpl;
  SetSerialAbove(tmpl, old.serial, now);
  tmpl.organization = Values(summary->Subject.Organization);
  tmpl.organizationalUnit = Values(summary->Subject.OrganizationalUnit);
  tmpl.commonName = summary->Subject.CommonName;
  tmpl.notBefore = now;
  tmpl.notAfter = now + (old.notAfter - old.notBefore);
  tmpl.keyUsage = summary->KeyUsage;
  tmpl.extKeyUsage = {{1, 3, 6, 1, 5, 5, 7, 3, 1}};
  tmpl.dnsNames = Values(summary->DNSNames);
  ApplyPublicUrl(tmpl);
  return EncodeCertificate(tmpl, newKey, &caCert, caKey);
}

Result<PKey> GenerateKeyLike(const Certificate& cert) {
  const unsigned char* p = cert.subjectPublicKeyInfo.data();
  PKey publicKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(cert.subjectPublicKeyInfo.size())));
  if (!publicKey) return Fail("x509: cannot read the certificate's public key");
  const int bits = EVP_PKEY_get_bits(publicKey.get());
  if (EVP_PKEY_get_base_id(publicKey.get()) == EVP_PKEY_RSA && (bits == 2048 || bits == 4096)) {
    return GenerateRSAKey(bits);
  }
  return Fail("renewal supports RSA 2048 and 4096 keys only", ErrorKind::kInvalidInput);
}

}  // namespace vantro::crt

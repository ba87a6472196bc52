// Issues the successor of a server certificate from the old certificate
// itself, so renewal needs nothing the store does not already hold.
#include <openssl/x509.h>

#include <ctime>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

// Builds a new certificate that repeats the old one's names, usages and length of validity under a
// new key, serial number and start date. RenewServerCert has RenewalTemplate read the old
// certificate through its summary, adds serial and dates, and has the CA key sign the result. The
// caller brings the new key; GenerateKeyLike can make one of the old certificate's type.
std::vector<std::string> Values(const std::optional<std::vector<std::string>>& list) {
  return list.value_or(std::vector<std::string>{});
}

}  // namespace

// Serial number and validity are still unset in the result; the caller must fill them in. Of the
// subject, organization, organizational unit and common name are carried over.
Result<IssuanceTemplate> RenewalTemplate(const Certificate& old) {
  auto summary = SummarizeCertificate(old);
  if (!summary) return Fail(summary.error());
  IssuanceTemplate tmpl;
  tmpl.organization = Values(summary->Subject.Organization);
  tmpl.organizationalUnit = Values(summary->Subject.OrganizationalUnit);
  tmpl.commonName = summary->Subject.CommonName;
  tmpl.keyUsage = summary->KeyUsage;
  // The successor serves the same purposes (a client or e-mail certificate
  // stays one); certificates from before profiles all say serverAuth.
  tmpl.extKeyUsage = summary->ExtKeyUsage.value_or(std::vector<der::Oid>{kServerAuth});
  tmpl.dnsNames = Values(summary->DNSNames);
  tmpl.emailAddresses = Values(summary->EmailAddresses);
  // The summary holds addresses as text, so they are parsed back. One that cannot be read stops
  // the renewal, since skipping it would silently narrow what the certificate covers.
  for (const std::string& text : Values(summary->IPAddresses)) {
    auto address = ParseIPAddress(text);
    if (!address) return Fail("x509: unreadable IP address " + text + " in the old certificate");
    tmpl.ipAddresses.push_back(std::move(*address));
  }
  ApplyPublicUrl(tmpl);
  return tmpl;
}

Result<Bytes> RenewServerCert(const Certificate& caCert, EVP_PKEY* caKey, EVP_PKEY* newKey,
                              const Certificate& old) {
  auto tmpl = RenewalTemplate(old);
  if (!tmpl) return Fail(tmpl.error());
  auto serial = RandomSerial();
  if (!serial) return Fail(serial.error());
  tmpl->serialMagnitude = std::move(*serial);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  tmpl->notBefore = now;
  // The old length counts from now and unused time is not added: a 90-day certificate renewed 10
  // days early gets 90 days, not 100.
  tmpl->notAfter = now + (old.notAfter - old.notBefore);
  return EncodeCertificate(*tmpl, newKey, &caCert, caKey);
}

Result<PKey> GenerateKeyLike(const Certificate& cert) {
  auto type = KeyTypeOf(cert);
  if (!type) return Fail(type.error());
  return GenerateKey(*type);
}

Result<KeyType> KeyTypeOf(const Certificate& cert) {
  const unsigned char* p = cert.subjectPublicKeyInfo.data();
  // d2i_PUBKEY advances the pointer it is given, hence the local p.
  PKey publicKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(cert.subjectPublicKeyInfo.size())));
  if (!publicKey) return Fail("x509: cannot read the certificate's public key");
  const int bits = EVP_PKEY_get_bits(publicKey.get());
  // Sizes not listed, such as RSA 3072, break out to the shared failure at the end.
  switch (EVP_PKEY_get_base_id(publicKey.get())) {
    case EVP_PKEY_RSA:
      if (bits == 2048) return KeyType::kRsa2048;
      if (bits == 4096) return KeyType::kRsa4096;
      break;
    case EVP_PKEY_EC:
      if (bits == 256) return KeyType::kEcdsaP256;
      break;
    default:
      break;
  }
  return Fail("renewal supports the key types issuance makes: RSA 2048, RSA 4096, ECDSA P-256",
              ErrorKind::kInvalidInput);
}

}  // namespace vantro::crt

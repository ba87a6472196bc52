// Builds and signs one server certificate under the root; writes nothing.
#include <ctime>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

IssuanceTemplate ServerTemplate(const model::CreateCertRequest& certdata, bool ecKey) {
  IssuanceTemplate tmpl;
  tmpl.organization = certdata.OrganizationName;
  tmpl.organizationalUnit = certdata.OrganizationUnit;
  tmpl.commonName = certdata.CommonName;
  // An ECDSA key cannot encipher (RFC 8813, 3); RSA keeps keyEncipherment for
  // TLS 1.2 RSA key exchange.
  tmpl.keyUsage = ecKey ? 0x01 : 0x05;  // digitalSignature (, keyEncipherment)
  tmpl.extKeyUsage = {{1, 3, 6, 1, 5, 5, 7, 3, 1}};
  for (const std::string& name : certdata.DNSNames) {
    if (auto address = ParseIPAddress(name)) {
      tmpl.ipAddresses.push_back(std::move(*address));
    } else {
      tmpl.dnsNames.push_back(name);
    }
  }
  ApplyPublicUrl(tmpl);
  return tmpl;
}

void SetValidity(IssuanceTemplate& tmpl, int64_t lifetimeSeconds) {
  tmpl.notBefore = static_cast<int64_t>(std::time(nullptr));
  if (lifetimeSeconds > 0) {
    tmpl.notAfter = tmpl.notBefore + lifetimeSeconds;
  } else {
    // Read again for the end, as for the root.
    tmpl.notAfter = AddYearsLocal(static_cast<int64_t>(std::time(nullptr)), 1);
  }
}

Result<Bytes> CreateServerCert(const Certificate& caCert, EVP_PKEY* caKey, EVP_PKEY* serverKey,
                               const model::CreateCertRequest& certdata) {
  const bool ec = serverKey != nullptr && EVP_PKEY_get_base_id(serverKey) == EVP_PKEY_EC;
  IssuanceTemplate tmpl = ServerTemplate(certdata, ec);
  auto serial = RandomSerial();
  if (!serial) return Fail(serial.error());
  tmpl.serialMagnitude = std::move(*serial);
  SetValidity(tmpl, certdata.ValidityDays > 0 ? certdata.ValidityDays * kSecondsPerDay : 0);
  return EncodeCertificate(tmpl, serverKey, &caCert, caKey);
}

}  // namespace vantro::crt

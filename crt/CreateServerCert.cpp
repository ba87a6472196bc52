// Builds and signs one server certificate under the root; writes nothing.
#include <ctime>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

// The serial number is the issuance time in Unix seconds, sign and magnitude.
void SetSerialFromTime(IssuanceTemplate& t, int64_t seconds) {
  t.serialNegative = seconds < 0;
  uint64_t magnitude =
      seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  t.serialMagnitude.resize(8);
  for (int i = 7; i >= 0; --i, magnitude >>= 8) {
    t.serialMagnitude[static_cast<size_t>(i)] = static_cast<uint8_t>(magnitude);
  }
}

}  // namespace

Result<Bytes> CreateServerCert(const Certificate& caCert, EVP_PKEY* caKey, EVP_PKEY* serverKey,
                               const model::CreateCertRequest& certdata) {
  IssuanceTemplate tmpl;
  SetSerialFromTime(tmpl, static_cast<int64_t>(std::time(nullptr)));
  tmpl.organization = certdata.OrganizationName;
  tmpl.organizationalUnit = certdata.OrganizationUnit;
  tmpl.commonName = certdata.CommonName;
  tmpl.notBefore = static_cast<int64_t>(std::time(nullptr));
  // Read again for the end, as for the root.
  tmpl.notAfter = AddYearsLocal(static_cast<int64_t>(std::time(nullptr)), 1);
  tmpl.keyUsage = 0x05;  // digitalSignature, keyEncipherment
  tmpl.extKeyUsage = {{1, 3, 6, 1, 5, 5, 7, 3, 1}};
  tmpl.dnsNames = certdata.DNSNames;
  ApplyPublicUrl(tmpl);
  return EncodeCertificate(tmpl, serverKey, &caCert, caKey);
}

}  // namespace vantro::crt

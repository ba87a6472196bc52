// Builds the root CA: key, self-signed certificate, encrypted key file, as the
// two texts the store keeps. Writes nothing: ca::CreateRoot stores them.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "crt/crt.h"
#include "crt/internal.h"
#include "log/log.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::crt {
namespace {

constexpr int kRootKeyBits = 4096;

std::string Decimal(Span bigEndian) {
  BIGNUM* bn = BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr);
  if (bn == nullptr) return {};
  char* text = BN_bn2dec(bn);
  std::string out = text != nullptr ? text : "";
  OPENSSL_free(text);
  BN_free(bn);
  return out;
}

// The request's refusals, before the slow key generation.
Result<void> CheckRequest(const model::CreateRootCertRequest& data) {
  if (data.ValidityYears < 0) {
    return Fail("ValidityYears must not be negative", ErrorKind::kInvalidInput);
  }
  for (const std::string& domain : data.PermittedDNSDomains) {
    if (!IsHostName(domain, {.wildcard = false})) {
      return Fail("invalid permitted DNS domain " + internal::Quote(domain) + ": not a host name",
                  ErrorKind::kInvalidInput);
    }
  }
  if (data.ExtKeyUsageGiven) {
    for (const std::string& purpose : data.ExtKeyUsage) {
      if (!KeyPurposeOf(purpose)) {
        return Fail("invalid ExtKeyUsage " + internal::Quote(purpose) +
                        ": use serverAuth, clientAuth, emailProtection or codeSigning",
                    ErrorKind::kInvalidInput);
      }
    }
  }
  return {};
}

// The purposes the request names, in its order and each once; the default
// pair when it names none.
std::vector<der::Oid> RootPurposes(const model::CreateRootCertRequest& data) {
  if (!data.ExtKeyUsageGiven) return DefaultRootPurposes();
  std::vector<der::Oid> out;
  for (const std::string& purpose : data.ExtKeyUsage) {
    der::Oid oid = *KeyPurposeOf(purpose);
    if (std::find(out.begin(), out.end(), oid) == out.end()) out.push_back(std::move(oid));
  }
  return out;
}

}  // namespace

Result<void> CheckRootRequest(const model::CreateRootCertRequest& data) {
  return CheckRequest(data);
}

Result<Bytes> EncodeRootCertificate(const model::CreateRootCertRequest& data, EVP_PKEY* key) {
  if (auto ok = CheckRequest(data); !ok) return Fail(ok.error());
  IssuanceTemplate tmpl;
  auto serial = RandomSerial();
  if (!serial) return Fail(serial.error());
  tmpl.serialMagnitude = std::move(*serial);

  tmpl.commonName = data.CommonName;
  tmpl.organization = data.Organization;
  tmpl.organizationalUnit = data.OrganizationalUnit;
  tmpl.country = data.Country;
  tmpl.locality = data.Locality;
  tmpl.province = data.Province;
  tmpl.streetAddress = data.StreetAddress;
  tmpl.postalCode = data.PostalCode;
  tmpl.serialNumberAttribute = Decimal(tmpl.serialMagnitude);
  tmpl.notBefore = static_cast<int64_t>(std::time(nullptr));
  // The clock is read again for the end: across a second boundary the validity
  // is one second longer, which readers of these certificates accept.
  tmpl.notAfter = AddYearsLocal(static_cast<int64_t>(std::time(nullptr)), data.ValidityYears);
  tmpl.keyUsage = 0x61;  // digitalSignature, keyCertSign, cRLSign
  // An empty list leaves the extension out: a CA without it limits no
  // purpose of the certificates below it (RFC 5280, 4.2.1.12).
  tmpl.extKeyUsage = RootPurposes(data);
  tmpl.isCA = true;
  if (!data.PermittedDNSDomains.empty()) {
    // IP certificates for the home network keep working under a constrained root.
    tmpl.permittedDNSDomains = data.PermittedDNSDomains;
    tmpl.permittedIPRanges = PrivateIPRanges();
  }
  return EncodeCertificate(tmpl, key, nullptr, key);
}

Result<RootFiles> EncodeRootKeyCertificate(const model::CreateRootCertRequest& data) {
  if (auto ok = CheckRequest(data); !ok) return Fail(ok.error());

  // 1. Key.
  auto key = GenerateRSAKey(kRootKeyBits);
  if (!key) return Fail(key.error());

  // 2. Serial number and certificate.
  auto cert = EncodeRootCertificate(data, key->get());
  if (!cert) return Fail(cert.error());

  // 3. Key file content.
  auto keyFile = EncodeRootKey(key->get(), data.KeyPassword);
  if (!keyFile) return Fail(keyFile.error());
  utils::Wiped wipe{*keyFile};

  // 4. The two files' texts; the store writes them (ca::CreateRoot).
  return RootFiles{EncodePEM("CERTIFICATE", *cert), EncodePEM("ENCRYPTED PRIVATE KEY", *keyFile)};
}

}  // namespace vantro::crt

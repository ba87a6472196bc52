#pragma once
// Request records, decoded from JSON bodies. Absent or null keys leave a field
// empty.
#include <cstdint>
#include <string>
#include <vector>

namespace vantro::model {

// JSON keys are the field names themselves.
struct CreateRootCertRequest {
  std::string CommonName;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> Country;
  std::vector<std::string> Locality;
  std::vector<std::string> Province;
  std::vector<std::string> StreetAddress;
  std::vector<std::string> PostalCode;
  int32_t ValidityYears = 0;
  std::string KeyPassword;
  // Non-empty: the root carries name constraints for these DNS domains.
  std::vector<std::string> PermittedDNSDomains;
  // The root's extendedKeyUsage purposes ("serverAuth", "clientAuth",
  // "emailProtection", "codeSigning"); absent: serverAuth and clientAuth;
  // empty: no extension, so the root limits no purpose.
  std::vector<std::string> ExtKeyUsage;
  bool ExtKeyUsageGiven = false;  // the body named the list (null: not named)
  // Non-empty: a pkcs11: URI of a key already on the token, which the root
  // certificate is made for (no key is generated and no key file written).
  std::string KeyURI;
};

// JSON keys: "commonname", "organizationname", "organizationunit", "dns",
// "password", "keytype", "validitydays".
struct CreateCertRequest {
  std::string CommonName;
  std::vector<std::string> OrganizationName;
  std::vector<std::string> OrganizationUnit;
  std::vector<std::string> DNSNames;
  std::string CAKeyPassword;
  std::string KeyType;       // "rsa2048" when empty
  int32_t ValidityDays = 0;  // 0: one calendar year
  // The body named validitydays: then 0 is refused like any value outside
  // 1-825, instead of meaning the default.
  bool ValidityDaysGiven = false;
  // JSON keys "profile" ("server" when empty) and "email".
  std::string Profile;
  std::vector<std::string> Email;
};

// JSON keys: "csr", "profile", "validitydays", "password", "dryrun".
struct SignCertRequest {
  std::string Csr;  // PEM text of a PKCS #10 request
  std::string Profile;
  int32_t ValidityDays = 0;
  bool ValidityDaysGiven = false;
  std::string CAKeyPassword;
  // JSON key "dryrun": check and show the names, sign nothing.
  bool DryRun = false;
};

// JSON key: "domain".
struct DeleteCertRequest {
  std::string Domain;
};

// JSON key: "password".
struct LoginRequest {
  std::string Password;
  std::string User;  // once accounts exist
  std::string Code;  // the second factor's code, for accounts that have one
};

// JSON keys of the account and token requests: "name", "password",
// "newPassword", "role", "code", "days" (each request reads the ones it needs).
struct AccountRequest {
  std::string Name;
  std::string Password;
  std::string NewPassword;
  std::string Role;
  std::string Code;
  int32_t Days = 0;
};

// JSON keys: "domain", "password", "reason".
struct RevokeCertRequest {
  std::string Domain;
  std::string CAKeyPassword;
  std::string Reason;
};

// JSON keys: "domain", "password".
struct RenewCertRequest {
  std::string Domain;
  std::string CAKeyPassword;
};

// JSON keys: "domain", "password", "legacy".
struct Pkcs12Request {
  std::string Domain;
  std::string Password;
  bool Legacy = false;
};

}  // namespace vantro::model

#pragma once
// acme: the ACME server (RFC 8555) under /acme/ and its online intermediate CA.
//
// Clients authenticate every POST with a JWS signed by their account key; the
// server keeps accounts, and orders with their authorizations until they
// expire, in the store (read into memory, with hard bounds), nonces in memory
// only, and issues from an ECDSA P-256 intermediate whose key is only ever
// unlocked in memory.
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "utils/result.h"

namespace vantro::acme {

// Every resource below /acme/ (directory, newNonce, newAccount, newOrder,
// authorizations, challenges, finalize, certificates).
void Serve(http::ResponseWriter& w, http::Request& r);

struct EnableOutcome {
  std::vector<std::string> domains;  // normalised, as the name constraints hold them
  bool created = false;              // a new intermediate was made (else: unlocked)
  std::string keyPassword;           // the intermediate key's password, for ACME_KEY_PASSWORD_FILE
  std::string intermediatePem;
};

// Creates the intermediate under the root for these domains (or, when one for
// the same domains exists, unlocks it) using the root password. Failures:
// kForbidden for a wrong password, kInvalidInput for bad domains,
// kNotFound without a root, kAlreadyExists when an intermediate for other
// domains exists: replacing it would leave the certificates it issued
// without a revocation list (theirs names /acme/crl.der, which would then be
// the new one's).
[[nodiscard]] Result<EnableOutcome> Enable(std::string_view rootPassword,
                                           const std::vector<std::string>& domains);

// The intermediate key's own password (what ACME_KEY_PASSWORD_FILE holds),
// unwrapped from its copy under the root password; the root key is not
// touched. kNotFound while ACME is not enabled, kForbidden "wrong password".
[[nodiscard]] Result<std::string> KeyPassword(std::string_view rootPassword);

// Unlocks an existing intermediate with the root password (a login after a
// restart). Nothing happens when there is none or it is unlocked already.
[[nodiscard]] Result<void> UnlockWithRootPassword(std::string_view rootPassword);

// A key for external account binding (base64url MAC key), one account each.
struct EabKey {
  std::string kid;
  std::string hmacKey;
};
[[nodiscard]] Result<EabKey> CreateEabKey();

// The certificates ACME issued, newest first, for the administrator's page.
struct IssuedSummary {
  std::string serial;  // lower-case hex
  std::string account;
  std::vector<std::string> names;
  int64_t issuedAt = 0, notAfter = 0;
  bool revoked = false;
};
[[nodiscard]] Result<std::vector<IssuedSummary>> ListIssued();
// Revokes one of them (no reason code). kNotFound, kAlreadyExists.
[[nodiscard]] Result<void> RevokeIssued(std::string_view serialHex);

// One change an ACME client made, for the audit log: "acme.issue" (a
// finalized order) or "acme.revokecert", with the certificate's names and
// the ordering account, and its serial (lower-case hex) when known.
struct AuditRecord {
  std::string_view action;
  std::string_view name;
  std::string_view serialHex;
  bool success = false;
  int status = 0;  // the HTTP status of the answer
  std::string_view error;
};
using AuditSink = void (*)(const http::Request& r, const AuditRecord& record);
// Where those records go (the server's audit log); none until set.
void SetAuditSink(AuditSink sink);

// "disabled", "locked" or "ready".
[[nodiscard]] std::string State();

// Whether a host (lower case, without port or trailing dot; IPv6 in
// brackets) is one this server is known as: the server hands in its Host
// allow-list, so that with PUBLIC_URL empty the URLs ACME hands out (and the
// CRL distribution point of every leaf) are built only from a host the
// operator named, never from any Host header a client sends. No host is
// known until it is set.
using HostCheck = bool (*)(std::string_view host);
void SetHostCheck(HostCheck check);

// ---- Key protection, shared with the SSH CA keys -------------------------------
// The way the intermediate's key is kept, for other online keys: PKCS #8 PEM
// encrypted under a generated password, and that password wrapped under the
// root password (PBKDF2 + AES-GCM; a wrong root password unwraps as
// kWrongPassword).
[[nodiscard]] Result<std::string> EncryptKeyPem(EVP_PKEY* key, const std::string& password);
[[nodiscard]] Result<std::string> WrapUnderRootPassword(std::string_view secret,
                                                        std::string_view rootPassword);
[[nodiscard]] Result<std::string> UnwrapUnderRootPassword(std::string_view wrapped,
                                                          std::string_view rootPassword);

}  // namespace vantro::acme

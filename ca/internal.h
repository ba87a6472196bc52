#pragma once
// Helpers shared by the ca files; not part of the module's surface (ca/ca.h).
#include <string>
#include <string_view>
#include <vector>

#include "ca/ca.h"

namespace vantro::ca::internal {

// ---- The file store's layout (the only place that spells it) -------------------
//
//   STORE/root/root.crt          the root certificate (PEM)
//   STORE/root/root.key          its key, PKCS #8, encrypted under the root password
//   STORE/root/crl.der           the root's CRL
//   STORE/root/acme/crl.der      the ACME intermediate's CRL
//   STORE/root/audit.log         the audit log, one JSON object a line
//   STORE/root/notify.state      expiry notices sent, one line each
//   STORE/root/acme/...          the ACME records (acme/ names the files)
//   STORE/root/.replace-*        a certificate pair being replaced
//   STORE/NAME/NAME.crt, .key    one server certificate and its key
inline constexpr std::string_view kRootDir = "root";
inline constexpr std::string_view kRootCert = "root/root.crt";
inline constexpr std::string_view kRootKey = "root/root.key";
inline constexpr std::string_view kRootCrl = "root/crl.der";
inline constexpr std::string_view kAcmeCrl = "root/acme/crl.der";
inline constexpr std::string_view kAcmeDir = "root/acme";
inline constexpr std::string_view kAuditLog = "root/audit.log";
inline constexpr std::string_view kNotifyState = "root/notify.state";

// Pair files of entry name in the store directory store.
[[nodiscard]] Result<StoredPair> ReadPairFiles(const std::string& store, std::string_view name);
[[nodiscard]] Result<void> ReplacePairFiles(const std::string& store, std::string_view name,
                                            std::string_view certPem, std::string_view keyPem);
void RemovePairLeftovers(const std::string& store);
// Names of the store's subdirectories that hold certificates (every directory
// but the root's and ".git"), in byte order.
[[nodiscard]] Result<std::vector<std::string>> ListEntries(const std::string& store);

// The expiry notices sent (ca/FileNotifyState.cpp).
[[nodiscard]] Result<std::vector<NoticeSent>> ReadNoticesFile(const std::string& store);
[[nodiscard]] Result<void> WriteNoticesFile(const std::string& store,
                                            const std::vector<NoticeSent>& sent);
// The file's text for these records and back; lines that do not parse are
// dropped (at worst a notice is sent once more).
[[nodiscard]] std::string EncodeNotices(const std::vector<NoticeSent>& sent);
[[nodiscard]] std::vector<NoticeSent> DecodeNotices(std::string_view text);

}  // namespace vantro::ca::internal

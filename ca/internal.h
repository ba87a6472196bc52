#pragma once
// Helpers shared by the ca files; not part of the module's surface (ca/ca.h).
#include <cstdint>
#include <optional>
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
//   STORE/root/audit.log.1 … .4  its rotated files, .1 the newest
//   STORE/root/acme/accounts/ID.json, orders/ID.json, eab/ID.json   the ACME records
//   STORE/root/acme/...          the intermediate and its issued chains (acme/ names them)
//   STORE/root/.replace-*        a certificate pair being replaced
//   STORE/NAME/NAME.crt, .key    one server certificate and its key
inline constexpr std::string_view kRootDir = "root";
inline constexpr std::string_view kRootCert = "root/root.crt";
inline constexpr std::string_view kRootKey = "root/root.key";
inline constexpr std::string_view kRootCrl = "root/crl.der";
inline constexpr std::string_view kAcmeCrl = "root/acme/crl.der";
inline constexpr std::string_view kAcmeDir = "root/acme";
inline constexpr std::string_view kAuditLog = "root/audit.log";

// Pair files of entry name in the store directory store.
[[nodiscard]] Result<StoredPair> ReadPairFiles(const std::string& store, std::string_view name);
[[nodiscard]] Result<void> ReplacePairFiles(const std::string& store, std::string_view name,
                                            std::string_view certPem, std::string_view keyPem);
void RemovePairLeftovers(const std::string& store);
// The audit log's files (ca/FileAudit.cpp): kept once the root directory
// exists.
[[nodiscard]] bool AuditLogKept(const std::string& store);
[[nodiscard]] Result<void> AppendAuditFile(const std::string& store, std::string_view line,
                                           int64_t rotateAt);
[[nodiscard]] Result<void> CheckAuditCursor(std::optional<std::string_view> before);
[[nodiscard]] Result<AuditPage> ReadAuditFiles(const std::string& store,
                                               std::optional<std::string_view> before,
                                               size_t count);
// The ACME records' files (ca/FileAcmeRecords.cpp): STORE/root/acme/KIND/ID.json.
[[nodiscard]] Result<std::string> ReadAcmeRecordFile(const std::string& store, AcmeRecordKind kind,
                                                     std::string_view id);
[[nodiscard]] Result<void> WriteAcmeRecordFile(const std::string& store, AcmeRecordKind kind,
                                               std::string_view id, std::string_view text);
[[nodiscard]] Result<void> RemoveAcmeRecordFile(const std::string& store, AcmeRecordKind kind,
                                                std::string_view id);
[[nodiscard]] std::vector<std::string> ListAcmeRecordFiles(const std::string& store,
                                                           AcmeRecordKind kind);
// Names of the store's subdirectories that hold certificates (every directory
// but the root's and ".git"), in byte order.
[[nodiscard]] Result<std::vector<std::string>> ListEntries(const std::string& store);

}  // namespace vantro::ca::internal

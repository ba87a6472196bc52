#pragma once
// Helpers shared by the ca files; not part of the module's surface (ca/ca.h).
#include <memory>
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
//   STORE/root/acme/...          the ACME records (acme/ names the files)
//   STORE/root/issuing/...       the issuing intermediates (ca/FileIntermediates.cpp)
//   STORE/root/.replace-*        a certificate pair being replaced
//   STORE/NAME/NAME.crt, .key    one server certificate and its key
inline constexpr std::string_view kRootDir = "root";
inline constexpr std::string_view kRootCert = "root/root.crt";
inline constexpr std::string_view kRootKey = "root/root.key";
inline constexpr std::string_view kRootCrl = "root/crl.der";
inline constexpr std::string_view kAcmeCrl = "root/acme/crl.der";
inline constexpr std::string_view kAcmeDir = "root/acme";
inline constexpr std::string_view kAuditLog = "root/audit.log";
// STORE/root/est/USERNAME.json: one EST enrollment credential (0600).
inline constexpr std::string_view kEstDir = "root/est";
inline constexpr std::string_view kIssuingDir = "root/issuing";

// Pair files of entry name in the store directory store.
[[nodiscard]] Result<StoredPair> ReadPairFiles(const std::string& store, std::string_view name);
[[nodiscard]] Result<void> ReplacePairFiles(const std::string& store, std::string_view name,
                                            std::string_view certPem, std::string_view keyPem);
void RemovePairLeftovers(const std::string& store);
// Names of the store's subdirectories that hold certificates (every directory
// but the root's and ".git"), in byte order.
[[nodiscard]] Result<std::vector<std::string>> ListEntries(const std::string& store);

// The file store's EST credential records (ca/FileEstCredentials.cpp).
[[nodiscard]] Result<void> FileAddEstCredential(const EstCredential& credential);
[[nodiscard]] Result<std::vector<EstCredential>> FileListEstCredentials();
[[nodiscard]] Result<EstCredential> FileReadEstCredential(std::string_view username);
[[nodiscard]] Result<EstCredential> FileTakeEstCredentialUse(std::string_view username);
[[nodiscard]] Result<void> FileReturnEstCredentialUse(std::string_view username);
[[nodiscard]] Result<void> FileRemoveEstCredential(std::string_view username);

// ---- The issuing hierarchy's files (ca/FileIntermediates.cpp) -------------------
// Ids are lower-case hex, at most 64 digits: one path component, always.
[[nodiscard]] bool IsIntermediateId(std::string_view id);
// STORE/root/issuing/ID/FILE; kNotFound for an id that is none.
[[nodiscard]] Result<std::string> IntermediateFile(std::string_view id, std::string_view file);
[[nodiscard]] Result<std::vector<std::string>> FileListIntermediates();
[[nodiscard]] Result<IntermediateRecord> FileReadIntermediate(std::string_view id);
[[nodiscard]] Result<void> FileAddIntermediate(const IntermediateRecord& record);
[[nodiscard]] Result<std::optional<std::string>> FileReadCurrentIntermediate();
[[nodiscard]] Result<void> FileSetCurrentIntermediate(std::string_view id);
[[nodiscard]] Result<void> FileReplaceIntermediateWrapped(std::string_view id,
                                                          std::string_view wrapped);
[[nodiscard]] Result<void> FileRemoveRootKey();

// ---- Unlocked intermediates (ca/IssuingKeys.cpp) ---------------------------------
// The issuer of intermediate id while its key is unlocked in memory.
[[nodiscard]] std::optional<Issuer> UnlockedIntermediate(std::string_view id);
// Remembers an unlocked intermediate.
void KeepUnlocked(std::string id, Issuer issuer);
// The record's certificate and key, opened with the key password.
[[nodiscard]] Result<Issuer> OpenIntermediate(const IntermediateRecord& record,
                                              std::string_view keyPassword);
// The record's certificate alone.
[[nodiscard]] Result<std::shared_ptr<const crt::Certificate>> IntermediateCertificate(
    const IntermediateRecord& record);

}  // namespace vantro::ca::internal

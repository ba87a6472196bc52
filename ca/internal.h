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
inline constexpr std::string_view kIssuingDir = "root/issuing";
//   STORE/root/root.keyref       instead of root.key, for a root whose key is on
//                                a PKCS #11 token: its URI and the password check
inline constexpr std::string_view kRootKeyRef = "root/root.keyref";
//   STORE/subca-request.key/.csr a sub-CA's key and request awaiting the
//                                certificate (files, so the listing skips them)
inline constexpr std::string_view kSubCaKey = "subca-request.key";
inline constexpr std::string_view kSubCaCsr = "subca-request.csr";

// Pair files of entry name in the store directory store.
[[nodiscard]] Result<StoredPair> ReadPairFiles(const std::string& store, std::string_view name);
[[nodiscard]] Result<void> ReplacePairFiles(const std::string& store, std::string_view name,
                                            std::string_view certPem, std::string_view keyPem);
void RemovePairLeftovers(const std::string& store);
// Names of the store's subdirectories that hold certificates (every directory
// but the root's and ".git"), in byte order.
[[nodiscard]] Result<std::vector<std::string>> ListEntries(const std::string& store);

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
// The root key reference record (nullopt when there is none) and the root's
// creation with one (ca/FileKeyReference.cpp).
[[nodiscard]] Result<std::optional<std::string>> ReadRootKeyReferenceFile();
[[nodiscard]] Result<void> CreateRootOnTokenFiles(std::string_view certPem,
                                                  std::string_view reference);
// The root certificate alone (an outside trust anchor); the removal of a root
// just made.
[[nodiscard]] Result<void> CreateRootWithoutKeyFiles(std::string_view certPem);
[[nodiscard]] Result<void> RemoveNewRootFiles();

// The sub-CA request's files (ca/FileSubCaRequest.cpp).
[[nodiscard]] Result<void> WriteSubCaRequestFiles(std::string_view keyPem, std::string_view csrPem);
[[nodiscard]] Result<std::optional<StoredPair>> ReadSubCaRequestFiles();
[[nodiscard]] Result<void> RemoveSubCaRequestFiles();

// ---- The PKCS #11 engine (ca/Pkcs11Engine.cpp, the one user of ENGINE_*) ----
// Starts libp11's engine for module, logging in with pin when it is not empty.
[[nodiscard]] Result<void> StartPkcs11Engine(const std::string& module, const std::string& pin);
// The private key uri names, from the started engine.
[[nodiscard]] Result<std::shared_ptr<EVP_PKEY>> LoadEngineKey(const std::string& uri);

}  // namespace vantro::ca::internal

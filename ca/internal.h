#pragma once
// Helpers shared by the ca files; not part of the module's surface (ca/ca.h).
#include <memory>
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
//   STORE/root/accounts          accounts, one tab-separated record a line (0600)
//   STORE/root/tokens            API token digests, the same way (0600)
//   STORE/root/notify.state      expiry notices sent, one line each
//   STORE/root/acme/...          the ACME records (acme/ names the files)
//   STORE/root/issuing/...       the issuing intermediates (ca/FileIntermediates.cpp)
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
inline constexpr std::string_view kIssuingDir = "root/issuing";
inline constexpr std::string_view kAccountsFile = "root/accounts";
inline constexpr std::string_view kTokensFile = "root/tokens";
inline constexpr std::string_view kNotifyState = "root/notify.state";
// STORE/root/est/USERNAME.json: one EST enrollment credential (0600).
inline constexpr std::string_view kEstDir = "root/est";
// Passwords of other online keys wrapped under the root password (their
// modules write them; a new root password wraps them anew).
inline constexpr std::string_view kOtherWrapped[] = {"root/acme/intermediate.pass",
                                                     "root/ssh/ca.pass"};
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
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> FileReadOtherWrapped();
[[nodiscard]] Result<void> FileReplaceOtherWrapped(std::string_view name, std::string_view wrapped);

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
// Accounts and tokens in their files (ca/FileAccounts.cpp).
[[nodiscard]] Result<std::vector<AccountRecord>> ReadAccountFile();
[[nodiscard]] Result<void> PutAccountFile(const AccountRecord& account);
[[nodiscard]] Result<void> RemoveAccountFile(std::string_view name);
[[nodiscard]] Result<std::vector<TokenRecord>> ReadTokenFile();
[[nodiscard]] Result<void> PutTokenFile(const TokenRecord& token);
[[nodiscard]] Result<void> RemoveTokenFile(std::string_view name);
// Those files' text and back: records sorted by name; nullopt when a line
// does not parse.
[[nodiscard]] std::optional<std::vector<AccountRecord>> DecodeAccounts(std::string_view text);
[[nodiscard]] std::string EncodeAccounts(const std::vector<AccountRecord>& accounts);
[[nodiscard]] std::optional<std::vector<TokenRecord>> DecodeTokens(std::string_view text);
[[nodiscard]] std::string EncodeTokens(const std::vector<TokenRecord>& tokens);
// The expiry notices sent (ca/FileNotifyState.cpp).
[[nodiscard]] Result<std::vector<NoticeSent>> ReadNoticesFile(const std::string& store);
[[nodiscard]] Result<void> WriteNoticesFile(const std::string& store,
                                            const std::vector<NoticeSent>& sent);
// The file's text for these records and back; lines that do not parse are
// dropped (at worst a notice is sent once more).
[[nodiscard]] std::string EncodeNotices(const std::vector<NoticeSent>& sent);
[[nodiscard]] std::vector<NoticeSent> DecodeNotices(std::string_view text);
// The file store's EST credential records (ca/FileEstCredentials.cpp).
[[nodiscard]] Result<void> FileAddEstCredential(const EstCredential& credential);
[[nodiscard]] Result<std::vector<EstCredential>> FileListEstCredentials();
[[nodiscard]] Result<EstCredential> FileReadEstCredential(std::string_view username);
[[nodiscard]] Result<EstCredential> FileTakeEstCredentialUse(std::string_view username);
[[nodiscard]] Result<void> FileReturnEstCredentialUse(std::string_view username);
[[nodiscard]] Result<void> FileRemoveEstCredential(std::string_view username);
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
// One credential file's text and back. The record must name the user whose
// file it is (a use taken is written back under the record's own name) and
// hold a count of uses a credential can have; anything else is malformed,
// with the file's path in the error.
[[nodiscard]] std::string EncodeEstCredential(const EstCredential& credential);
[[nodiscard]] Result<EstCredential> DecodeEstCredential(std::string_view text,
                                                        std::string_view username,
                                                        const std::string& path);
// The most uses a credential is created with.
inline constexpr int64_t kMaxEstUses = 1000000;

}  // namespace vantro::ca::internal

#pragma once
// ca: the certificate authority. Where its files live (Store), who signs
// (Issuer), how a certificate is issued (one pipeline for the page, renewal
// and ACME), and how revocation is published (one CRL per issuer).
//
//   api/, acme/, auth/  ->  ca  ->  crt (encodings), der, utils
//
// The handlers above decode a request, call one operation here and turn its
// Result into an answer. Nothing above this module builds a store path or
// holds a signing key.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crt/crt.h"
#include "model/model.h"
#include "utils/result.h"

namespace vantro::ca {

using crt::Bytes;
using crt::Span;

// ---- Store ---------------------------------------------------------------------
//
// Operations on the CA's records, never paths: a second backend (a database)
// implements the same interface. The file store keeps today's layout under
// CERTS_PATH (the layout is written down in ca/FileStore.cpp, and only there).

// Whose CRL: the root's (published at /crl.der) or the ACME intermediate's
// (/acme/crl.der).
enum class CrlOf { kRoot, kAcme };

// A certificate's two files as stored (PEM texts).
struct StoredPair {
  std::string cert, key;
};

// Which part of a new pair failed to be recorded, for answers that name it.
enum class PairPart { kEntry, kCertificate, kKey };
struct PairFailure {
  PairPart part;
  Error error;
};

// Kinds of the ACME protocol's own records, one text each under an id of
// 1-64 characters A-Z a-z 0-9 - _.
enum class AcmeRecordKind : uint8_t { kAccount, kOrder, kEabKey };

// A page of the audit log, newest line first, and where the next (older)
// page starts; cursors are the store's own texts, opaque to callers.
struct AuditPage {
  std::vector<std::string> lines;
  std::optional<std::string> older;
};
// The file store's rotation: at most (kAuditKeptFiles + 1) × the rotation size.
inline constexpr int kAuditKeptFiles = 4;

class Store {
 public:
  virtual ~Store() = default;

  // -- The root CA --
  [[nodiscard]] virtual bool HasRoot() = 0;
  // The same as a failure with the store's text ("stat PATH: ..." for the
  // file store), for the page's question whether a root exists.
  [[nodiscard]] virtual Result<void> FindRoot() = 0;
  // The root certificate's PEM text; kNotFound "no root CA has been created
  // yet" while there is none.
  [[nodiscard]] virtual Result<std::string> ReadRootCertificate() = 0;
  // How failures name the root certificate's record (the file store: its path).
  [[nodiscard]] virtual std::string RootCertificateName() = 0;
  // The root key file's PEM text (a secret: the caller wipes it).
  [[nodiscard]] virtual Result<std::string> ReadRootKey() = 0;
  // Something that changes whenever the root's files are replaced (0 when
  // unknown), so derived state can be cached safely.
  [[nodiscard]] virtual uint64_t RootVersion() = 0;
  // The root certificate and its key decrypted with password
  // (crt::LoadRootCertAndKey for the file store: it prints the two paths).
  [[nodiscard]] virtual Result<crt::RootCA> LoadRoot(std::string_view password) = 0;
  // Fails ("certificate already exists", logged) when a root, or what is left
  // of one, is there: checked before a root key costs a quarter second.
  [[nodiscard]] virtual Result<void> CheckRootFree() = 0;
  // Creates the root from its two files; "certificate already exists" while
  // one is there. A failure leaves no half-made root.
  [[nodiscard]] virtual Result<void> CreateRoot(std::string_view certPem,
                                                std::string_view keyPem) = 0;

  // -- CRLs --
  // nullopt while none has been signed.
  [[nodiscard]] virtual Result<std::optional<Bytes>> ReadCrl(CrlOf whose) = 0;
  [[nodiscard]] virtual Result<void> WriteCrl(CrlOf whose, Span der) = 0;

  // -- Server certificates (one entry per name) --
  // The entries' names, in byte order.
  [[nodiscard]] virtual Result<std::vector<std::string>> ListCertificates() = 0;
  // A new entry; kEntry failures: "certificate already exists" and the
  // store's texts. A failure removes what was made.
  [[nodiscard]] virtual std::expected<void, PairFailure> AddCertificate(
      std::string_view name, std::string_view certPem, std::string_view keyPem) = 0;
  // The entry's certificate (PEM). kNotFound "Certificate not found" for a
  // name the listing does not show or a missing entry.
  [[nodiscard]] virtual Result<std::string> ReadCertificate(std::string_view name) = 0;
  // Both files at once, consistent with each other across a replacement.
  [[nodiscard]] virtual Result<StoredPair> ReadCertificatePair(std::string_view name) = 0;
  // Replaces both files in one step (kNotFound when the entry is gone).
  [[nodiscard]] virtual Result<void> ReplaceCertificatePair(std::string_view name,
                                                            std::string_view certPem,
                                                            std::string_view keyPem) = 0;
  // Removes entry NAME with everything in it; kNotFound "Certificate not
  // found" when there is none. The caller refuses names that are no entry.
  [[nodiscard]] virtual Result<void> RemoveCertificate(std::string_view name) = 0;
  // Removes leftovers of replacements a crash interrupted (start-up).
  virtual void RemoveReplacementLeftovers() = 0;

  // -- The audit log (one line a record) --
  // Whether the log is kept now: not before a root exists (the store has
  // nothing to protect yet), and appends are then dropped.
  [[nodiscard]] virtual bool KeepsAudit() = 0;
  // Appends one line, durably. The file store first rotates a log the line
  // would take over rotateAt bytes, keeping kAuditKeptFiles older files.
  [[nodiscard]] virtual Result<void> AppendAudit(std::string_view line, int64_t rotateAt) = 0;
  // Up to count lines before the cursor `before` (without one: the newest),
  // newest first, across rotated files; `older` is the cursor of the next
  // page when older lines exist. kInvalidInput "invalid cursor in \"before\""
  // for a cursor this store could not have made.
  [[nodiscard]] virtual Result<AuditPage> ReadAuditPage(std::optional<std::string_view> before,
                                                        size_t count) = 0;

  // -- ACME records (accounts, orders with their authorizations, external
  //    account binding keys), kept until acme/ removes them --
  // kInvalidInput "not a record id" for an id outside the alphabet above.
  [[nodiscard]] virtual Result<std::string> ReadAcmeRecord(AcmeRecordKind kind,
                                                           std::string_view id) = 0;
  // Atomically, readable by the server alone; kNotFound "no root CA" while
  // there is no root.
  [[nodiscard]] virtual Result<void> WriteAcmeRecord(AcmeRecordKind kind, std::string_view id,
                                                     std::string_view text) = 0;
  // Nothing to do when the record is gone already.
  [[nodiscard]] virtual Result<void> RemoveAcmeRecord(AcmeRecordKind kind, std::string_view id) = 0;
  // The ids of every record of a kind, in no particular order.
  [[nodiscard]] virtual Result<std::vector<std::string>> ListAcmeRecords(AcmeRecordKind kind) = 0;
};

// The file store at CERTS_PATH (looked up on each operation).
[[nodiscard]] Store& Files();

// The ACME records (accounts, issued chains, the intermediate's files) are
// still files that acme/ reads and writes by name: their place in the file
// store, STORE/root/acme/REST, and its subdirectory made 0700 (kNotFound
// "no root CA" while there is no root). To become operations of Store.
[[nodiscard]] Result<std::string> AcmeRecordPath(std::string_view rest);
[[nodiscard]] Result<void> EnsureAcmeRecordDir(std::string_view sub);

// ---- Issuers --------------------------------------------------------------------

// A CA certificate and the one way to sign with its key. The key never leaves
// the issuer; every certificate and CRL this system signs goes through here.
class Issuer {
 public:
  Issuer(std::shared_ptr<const crt::Certificate> cert, std::shared_ptr<EVP_PKEY> key, CrlOf crl);

  [[nodiscard]] const crt::Certificate& Certificate() const { return *cert_; }
  [[nodiscard]] const std::shared_ptr<const crt::Certificate>& SharedCertificate() const {
    return cert_;
  }
  [[nodiscard]] CrlOf Crl() const { return crl_; }

  // A certificate from a template (crt::EncodeCertificate), signed here.
  [[nodiscard]] Result<Bytes> Sign(const crt::IssuanceTemplate& tmpl, EVP_PKEY* subjectKey) const;
  // A TBSCertificate written elsewhere (it must name SignatureAlgorithm()).
  [[nodiscard]] Result<Bytes> SignTbs(Span tbs) const;
  [[nodiscard]] Result<Bytes> SignatureAlgorithm() const;
  // The CRL with this content, signed.
  [[nodiscard]] Result<Bytes> SignCrl(const crt::CrlContent& content) const;

 private:
  std::shared_ptr<const crt::Certificate> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  CrlOf crl_;
};

// ---- The root ---------------------------------------------------------------------

// Builds the root (key, self-signed certificate, key file under the
// request's password) and stores it.
[[nodiscard]] Result<void> CreateRoot(Store& store, const model::CreateRootCertRequest& data);

// The root certificate, parsed once per version of the store's file.
[[nodiscard]] Result<std::shared_ptr<const crt::Certificate>> RootCertificate(Store& store);

// The one root-key loader: the root certificate and its key decrypted with
// password, on the bounded work pool. A wrong password fails with
// kWrongPassword ("failed to decrypt CA key: pkcs8: incorrect password"), a
// malformed key file with kInternal, a full pool with kUnavailable. The key
// must be RSA (issuance signs with RSASSA-PKCS1-v1_5).
//
// A successful unlock is remembered for kUnlockedRootSeconds, bound to the
// password (a salted digest, compared in constant time) and to the store's
// root version: a request whose Basic credentials were just checked signs
// without decrypting the key a second time.
inline constexpr int kUnlockedRootSeconds = 5;
[[nodiscard]] Result<Issuer> UnlockRoot(Store& store, std::string_view password);

// Checks a password against the root key without the RSA requirement: an
// unencrypted key accepts only the empty password. kWrongPassword for a
// wrong one.
[[nodiscard]] Result<void> CheckRootPassword(Store& store, std::string_view password);

// ---- Issuance -------------------------------------------------------------------------

// The step of the pipeline that failed, for answers that name it.
enum class Step { kNames, kKey, kSign, kRecord };
struct StepFailure {
  Step step;
  Error error;
};
template <class T>
using StepResult = std::expected<T, StepFailure>;

struct Issued {
  Bytes der;
  crt::PKey key;
  Bytes serial;  // the INTEGER's content octets, as drawn
};

// What a server certificate says, checked: names validated by the project's
// one validator (crt::CheckCertRequest, crt::IsHostName), key type chosen.
struct ServerProfile {
  crt::IssuanceTemplate tmpl;  // without serial and times
  crt::KeyType keyType = crt::KeyType::kRsa2048;
  int64_t lifetimeSeconds = 0;     // 0: one calendar year
  std::vector<std::string> names;  // as requested (name constraints apply to them)
};
[[nodiscard]] Result<ServerProfile> ProfileOf(const model::CreateCertRequest& request,
                                              crt::KeyType keyType);
// The successor of a stored certificate: same subject, names, key usage, key
// type and lifetime.
[[nodiscard]] Result<ServerProfile> RenewalProfileOf(const crt::Certificate& old);

// The pipeline: name constraints of the issuer -> a fresh key on the work
// pool (kUnavailable when its queue is full) -> serial and times -> signed by
// the issuer. Records nothing: RecordNew / RecordRenewal do.
[[nodiscard]] StepResult<Issued> IssueServer(const Issuer& issuer, const ServerProfile& profile);
// Stores a new entry NAME with the certificate and its key (kKey also when
// the key could not be encoded).
[[nodiscard]] std::expected<void, PairFailure> RecordNew(Store& store, std::string_view name,
                                                         const Issued& issued);
// Replaces entry NAME's pair in one step (kEntry: the store's failure,
// kNotFound when the entry is gone; kKey: the key could not be encoded).
[[nodiscard]] std::expected<void, PairFailure> RecordRenewal(Store& store, std::string_view name,
                                                             const Issued& issued);

// ---- Revocation -------------------------------------------------------------------------

// The stored CRL of an issuer, nullopt while none has been signed.
[[nodiscard]] Result<std::optional<Bytes>> LoadCrl(Store& store, CrlOf whose);
// Adds serial to the issuer's CRL and stores it signed anew with the next
// number; kAlreadyExists ("certificate already revoked") when listed.
[[nodiscard]] Result<void> Revoke(Store& store, const Issuer& issuer, Span serial, int reason,
                                  int64_t now, int64_t lifetime = crt::kCrlLifetimeSeconds);
// Stores content as the issuer's first CRL, signed with number
// content.number + 1, unless the issuer has one already (then false). For an
// issuer whose earlier CRLs were numbered otherwise, or a list kept elsewhere
// before.
[[nodiscard]] Result<bool> SeedCrl(Store& store, const Issuer& issuer, crt::CrlContent content,
                                   int64_t now, int64_t lifetime);
// Whether serial is on the issuer's stored CRL.
[[nodiscard]] Result<bool> IsRevoked(Store& store, CrlOf whose, Span serial);
// Whether the stored CRL is missing or past half of its lifetime.
[[nodiscard]] Result<bool> CrlIsStale(Store& store, CrlOf whose, int64_t now);
// Signs and stores a fresh CRL (same entries, next number) when stale; true
// when it signed.
[[nodiscard]] Result<bool> RefreshCrlIfStale(Store& store, const Issuer& issuer, int64_t now,
                                             int64_t lifetime = crt::kCrlLifetimeSeconds);

}  // namespace vantro::ca

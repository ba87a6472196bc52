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

// Whose CRL: the root's (published at /crl.der), the ACME intermediate's
// (/acme/crl.der), or an issuing intermediate's (/crl/ID.der), each one list.
class CrlOf {
 public:
  enum class Kind : uint8_t { kRoot, kAcme, kIntermediate };
  static const CrlOf kRoot;
  static const CrlOf kAcme;
  [[nodiscard]] static CrlOf Intermediate(std::string id) {
    return CrlOf(Kind::kIntermediate, std::move(id));
  }
  [[nodiscard]] Kind kind() const { return kind_; }
  // The intermediate's id; empty for the others.
  [[nodiscard]] const std::string& id() const { return id_; }
  bool operator==(const CrlOf&) const = default;

 private:
  CrlOf(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  Kind kind_;
  std::string id_;
};
inline const CrlOf CrlOf::kRoot{CrlOf::Kind::kRoot, {}};
inline const CrlOf CrlOf::kAcme{CrlOf::Kind::kAcme, {}};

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

// One issuing intermediate the root signed, as stored. Records are kept after
// a rollover: a retired intermediate still revokes what it issued and signs
// its CRL.
struct IntermediateRecord {
  std::string id;       // lower-case hex, from the key (stable, one path component)
  std::string cert;     // PEM
  std::string key;      // PKCS #8 PEM, encrypted under the key password (a secret)
  std::string wrapped;  // that password wrapped under the root password
};

// One account of a person. Names and roles are plain words (auth/ checks
// them); the hash and the TOTP secret are text without tabs or line breaks.
struct AccountRecord {
  std::string name;
  std::string role;          // "admin", "operator" or "viewer"
  std::string passwordHash;  // the KDF, its parameters, salt and hash in one text
  int64_t created = 0;       // Unix seconds
  int64_t lastLogin = 0;     // 0: never
  std::string totpSecret;    // hex; empty: no second factor
  bool totpConfirmed = false;
  int64_t totpLastStep = 0;  // the last time step a code was accepted for
};

// One API token: only the digest of its secret is kept.
struct TokenRecord {
  std::string name;
  std::string role;
  std::string owner;   // the account that made it ("root-password" before accounts)
  std::string digest;  // hex SHA-256 of the token text
  int64_t created = 0;
  int64_t expires = 0;
  int64_t lastUsed = 0;  // 0: never
};

// One expiry notice that reached a channel: the watched object's key (no
// white space), the threshold in days, the channel, and when (Unix seconds).
struct NoticeSent {
  std::string object;
  int thresholdDays = 0;
  std::string channel;
  int64_t at = 0;
  bool operator==(const NoticeSent&) const = default;
};

// An EST enrollment credential as stored: never its password, only a salted
// SHA-256 of it (the password is 256 random bits, so a slow hash would add
// nothing against guessing).
struct EstCredential {
  std::string username;            // "est-" and 16 lower-case hex digits
  std::string label;               // the administrator's note
  std::vector<std::string> names;  // what a request's names must be among
  std::string profile;             // the certificate profile ("server", ...)
  int64_t uses = 0;                // enrollments left
  int64_t created = 0;             // Unix seconds
  std::string salt;                // hex, 16 bytes
  std::string digest;              // hex SHA-256 of salt then password
};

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
  // Appends one line, durably; nothing while no root exists (the store has
  // nothing to protect yet).
  [[nodiscard]] virtual Result<void> AppendAudit(std::string_view line) = 0;
  // The last maxLines lines, oldest first, reading about maxBytes at most.
  [[nodiscard]] virtual Result<std::vector<std::string>> ReadAuditTail(size_t maxLines,
                                                                       size_t maxBytes) = 0;

  // -- The issuing hierarchy: intermediates, which one is current, and
  //    whether the root key is in the store at all (an offline root keeps
  //    only its certificate here) --
  // The ids, in byte order; none while there is none.
  [[nodiscard]] virtual Result<std::vector<std::string>> ListIntermediates() = 0;
  // kNotFound "no such intermediate" for an unknown id.
  [[nodiscard]] virtual Result<IntermediateRecord> ReadIntermediate(std::string_view id) = 0;
  // A new record, not current yet; kAlreadyExists for a known id. A failure
  // leaves no half-written record.
  [[nodiscard]] virtual Result<void> AddIntermediate(const IntermediateRecord& record) = 0;
  // The id issuance signs with; nullopt while the root signs.
  [[nodiscard]] virtual Result<std::optional<std::string>> ReadCurrentIntermediate() = 0;
  // Makes id current (empty: none is, the root signs again).
  [[nodiscard]] virtual Result<void> SetCurrentIntermediate(std::string_view id) = 0;
  // The key password wrapped anew (after a new root password).
  [[nodiscard]] virtual Result<void> ReplaceIntermediateWrapped(std::string_view id,
                                                                std::string_view wrapped) = 0;
  // Whether the root key is in the store (false once the root is offline).
  [[nodiscard]] virtual bool HasRootKey() = 0;
  // Replaces the root key file atomically (0600): a rekey.
  [[nodiscard]] virtual Result<void> ReplaceRootKey(std::string_view keyPem) = 0;
  // Removes the root key file durably (its directory is fsynced).
  [[nodiscard]] virtual Result<void> RemoveRootKey() = 0;
  // -- People and scripts: accounts and API tokens (secrets: kept 0600) --
  // Every record, in name order; empty while there are none (and while there
  // is no root).
  [[nodiscard]] virtual Result<std::vector<AccountRecord>> ListAccounts() = 0;
  // Adds the account, or replaces the one of the same name.
  [[nodiscard]] virtual Result<void> PutAccount(const AccountRecord& account) = 0;
  // kNotFound when there is no such account.
  [[nodiscard]] virtual Result<void> RemoveAccount(std::string_view name) = 0;
  [[nodiscard]] virtual Result<std::vector<TokenRecord>> ListTokens() = 0;
  [[nodiscard]] virtual Result<void> PutToken(const TokenRecord& token) = 0;
  [[nodiscard]] virtual Result<void> RemoveToken(std::string_view name) = 0;
  // -- Expiry notices sent (notify/), so a restart does not repeat them --
  // The whole record at once: it is small (one line per watched object,
  // threshold and channel) and replaced atomically after each check.
  // Empty while nothing was sent; nothing is kept while no root exists.
  [[nodiscard]] virtual Result<std::vector<NoticeSent>> ReadNoticesSent() = 0;
  [[nodiscard]] virtual Result<void> WriteNoticesSent(const std::vector<NoticeSent>& sent) = 0;
  // -- EST enrollment credentials (one record per user name) --
  // A new record; kAlreadyExists when the user name is taken.
  [[nodiscard]] virtual Result<void> AddEstCredential(const EstCredential& credential) = 0;
  // Every record, by user name.
  [[nodiscard]] virtual Result<std::vector<EstCredential>> ListEstCredentials() = 0;
  // kNotFound "unknown enrollment credential" when there is none.
  [[nodiscard]] virtual Result<EstCredential> ReadEstCredential(std::string_view username) = 0;
  // Counts one use down, atomically against every other use: kForbidden
  // "the enrollment credential is used up" when none is left. Answers the
  // record as it was before.
  [[nodiscard]] virtual Result<EstCredential> TakeEstCredentialUse(std::string_view username) = 0;
  // Gives back a use taken for an enrollment that then failed on our side.
  [[nodiscard]] virtual Result<void> ReturnEstCredentialUse(std::string_view username) = 0;
  // kNotFound "unknown enrollment credential" when there is none.
  [[nodiscard]] virtual Result<void> RemoveEstCredential(std::string_view username) = 0;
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

// What a certificate is for: its extendedKeyUsage, keyUsage and the names
// it carries. The request's words are "server" (also for an empty one),
// "client", "server+client", "email", "codesign".
enum class Profile { kServer, kClient, kServerClient, kEmail, kCodeSign };

// What a certificate says, checked: names validated by the project's one
// validator (crt::CheckCertRequest, crt::IsHostName), key type chosen.
struct ServerProfile {
  crt::IssuanceTemplate tmpl;  // without serial and times
  crt::KeyType keyType = crt::KeyType::kRsa2048;
  int64_t lifetimeSeconds = 0;     // 0: one calendar year
  std::vector<std::string> names;  // as requested (name constraints apply to them)
  Profile profile = Profile::kServer;
  // The store entry's name: the first DNS name or address, else the common
  // name, else the first e-mail address. Set for new certificates, checked
  // to be one path component.
  std::string entry;
};
[[nodiscard]] Result<ServerProfile> ProfileOf(const model::CreateCertRequest& request,
                                              crt::KeyType keyType);
// The successor of a stored certificate: same subject, names, key usage, key
// type and lifetime.
[[nodiscard]] Result<ServerProfile> RenewalProfileOf(const crt::Certificate& old);

// The pipeline: name constraints and purposes of the issuer (kNames,
// CheckPurposes) -> a fresh key on the work pool (kUnavailable when its queue
// is full) -> serial and times -> signed by the issuer. Records nothing:
// RecordNew / RecordRenewal do.
[[nodiscard]] StepResult<Issued> IssueServer(const Issuer& issuer, const ServerProfile& profile);
// Stores a new entry NAME with the certificate and its key (kKey also when
// the key could not be encoded). An Issued without a key (IssueForKey) is
// stored as the certificate alone.
[[nodiscard]] std::expected<void, PairFailure> RecordNew(Store& store, std::string_view name,
                                                         const Issued& issued);
// Replaces entry NAME's pair in one step (kEntry: the store's failure,
// kNotFound when the entry is gone; kKey: the key could not be encoded).
[[nodiscard]] std::expected<void, PairFailure> RecordRenewal(Store& store, std::string_view name,
                                                             const Issued& issued);

// ---- Profiles and certificates for keys the requester brings ---------------------------
//
// Signing a PKCS #10 request uses only its public key and its names; the
// profile decides every extension. The steps are those of IssueServer, for
// a given key instead of a fresh one. A certificate without a stored key is
// an entry whose key is empty (Store::AddCertificate with an empty key text
// writes no key file; ReadCertificatePair then gives an empty key).

// kInvalidInput "unknown profile \"X\": use server, client, server+client,
// email or codesign".
[[nodiscard]] Result<Profile> ParseProfile(std::string_view text);
[[nodiscard]] std::string_view ProfileName(Profile profile);
// The profile whose purposes are exactly these (in any order); nullopt for
// any other set.
[[nodiscard]] std::optional<Profile> ProfileOfPurposes(const std::vector<der::Oid>& purposes);

// A PKCS #10 request (RFC 2986) whose self-signature verifies, with a key
// the CA signs for: RSA of 2048 to 8192 bits, ECDSA P-256 or P-384.
struct CertRequest {
  crt::PKey publicKey;
  std::string commonName;              // the subject's first commonName, "" without one
  std::vector<std::string> dnsNames;   // subjectAltName dNSName and iPAddress (as text), in order
  std::vector<std::string> emails;     // rfc822Name entries, else the subject's emailAddress
};
// text: one PEM "CERTIFICATE REQUEST" (or "NEW CERTIFICATE REQUEST") block,
// or the DER itself. Refusals are kInvalidInput: "the request is not a PKCS
// #10 certificate request", "the request's signature does not verify", "the
// request's key type is RSA 1024 bits; ..." (naming the type).
[[nodiscard]] Result<CertRequest> ReadCertRequest(std::string_view text);
[[nodiscard]] Result<CertRequest> ReadCertRequestDER(Span der);

// The checked profile of a creation request ("profile", "email",
// "commonname", "dns", "keytype", "validitydays"): everything refusable
// before the root key is decrypted. kInternal only for the encoder's own
// refusal of a name (the caller's "error creating server certificate").
[[nodiscard]] Result<ServerProfile> CheckedProfileOf(const model::CreateCertRequest& request);
// The checked profile for signing csr: the names the profile takes (DNS and
// IP, else the common name as a DNS name, for server profiles; the common
// name and e-mail addresses for client; e-mail addresses for email; the
// common name for codesign) through the same validator as creation.
[[nodiscard]] Result<ServerProfile> ProfileForRequest(const CertRequest& csr, Profile profile,
                                                      int32_t validityDays,
                                                      bool validityDaysGiven);
// kInvalidInput "the CA certificate's extended key usage does not include
// emailProtection" when the issuer carries extendedKeyUsage without one of
// the template's purposes (or anyExtendedKeyUsage): verifiers that enforce
// purposes along the chain would refuse the certificate.
[[nodiscard]] Result<void> CheckPurposes(const crt::Certificate& issuer,
                                         const crt::IssuanceTemplate& tmpl);
// IssueServer's steps for the given public key: no key is generated, and
// the result's key is empty.
[[nodiscard]] StepResult<Issued> IssueForKey(const Issuer& issuer, const ServerProfile& profile,
                                             EVP_PKEY* publicKey);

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
// Signs and stores the issuer's CRL anew (same entries, next number) whatever
// its age: a lifetime that changes (the root going offline).
[[nodiscard]] Result<void> ResignCrl(Store& store, const Issuer& issuer, int64_t now,
                                     int64_t lifetime);
// Whether serial is on the issuer's stored CRL.
[[nodiscard]] Result<bool> IsRevoked(Store& store, CrlOf whose, Span serial);
// Whether the stored CRL is missing or past half of its lifetime.
[[nodiscard]] Result<bool> CrlIsStale(Store& store, CrlOf whose, int64_t now);
// Signs and stores a fresh CRL (same entries, next number) when stale; true
// when it signed.
[[nodiscard]] Result<bool> RefreshCrlIfStale(Store& store, const Issuer& issuer, int64_t now,
                                             int64_t lifetime = crt::kCrlLifetimeSeconds);

// ---- Key files and key protection ----------------------------------------------------

// A key file that leaves the server (the root export, a backup): PKCS #8
// EncryptedPrivateKeyInfo, PBES2 with PBKDF2-HMAC-SHA256 at
// kStrongKeyIterations and a kStrongKeySaltBytes salt, AES-256-CBC. Standard
// PKCS #8: `openssl pkey` opens it. A leaked file then costs an offline guess
// sixty times what the stored root key's parameters do.
inline constexpr int kStrongKeyIterations = 600'000;
inline constexpr int kStrongKeySaltBytes = 16;
[[nodiscard]] Result<std::string> EncryptKeyPemStrong(EVP_PKEY* key, std::string_view password);
// Whether a key file (PEM) is encrypted with at least those parameters.
[[nodiscard]] bool IsStrongKeyFile(std::string_view pem);
// An online key under its generated password (256 random bits, so the
// stretching adds nothing): PKCS #8 PEM with OpenSSL's default PBES2.
[[nodiscard]] Result<std::string> EncryptKeyPem(EVP_PKEY* key, const std::string& password);
// An online key's password wrapped under the root password (PBKDF2 +
// AES-GCM), so the root password unlocks it after a restart; a wrong root
// password unwraps as kWrongPassword. Text "v1:ITERATIONS:SALT:IV:DATA".
[[nodiscard]] Result<std::string> WrapUnderRootPassword(std::string_view secret,
                                                        std::string_view rootPassword);
[[nodiscard]] Result<std::string> UnwrapUnderRootPassword(std::string_view wrapped,
                                                          std::string_view rootPassword);

// ---- The issuing hierarchy ------------------------------------------------------------
//
// The root signs intermediates and its CRL; the current intermediate signs
// the daily issuance (web issuance, CSR signing, renewal, EST). Its key is
// kept encrypted under a generated key password, which is also stored
// wrapped under the root password; unlocked keys live in memory only. Every
// intermediate shares that one key password (a rollover keeps it), so one
// password file unlocks the current and the retired ones, which still sign
// their own CRLs.

// An intermediate's CRL is short-lived (re-signed at half-life while its key
// is unlocked); an offline root's long, since signing it is a ceremony.
inline constexpr int64_t kIntermediateCrlLifetimeSeconds = 7 * 24 * 3600;
inline constexpr int64_t kOfflineRootCrlLifetimeSeconds = 365 * 24 * 3600;

struct IntermediateRequest {
  std::string commonName;  // empty: the root's common name + " Issuing CA " + the date
  crt::KeyType keyType = crt::KeyType::kEcdsaP256;
  int validityYears = 5;  // 1-30, cut to the root's end
};
// Refuses (kInvalidInput) a key type or validity out of range.
[[nodiscard]] Result<void> CheckIntermediateRequest(const IntermediateRequest& request);
struct NewIntermediate {
  std::string id;
  std::string certPem;
  std::string keyPassword;  // a secret, shown once: the caller wipes it
};
// Signs a new intermediate with root: CA with pathLenConstraint 0, keyUsage
// digitalSignature, keyCertSign and cRLSign, the root's name constraints,
// key identifiers, and (with a plain public base) the root's CRL and
// certificate addresses. Stores it, makes it current and unlocked. The key
// password of the existing ones is kept (unwrapped with rootPassword);
// the first one gets a fresh random password.
[[nodiscard]] Result<NewIntermediate> CreateIntermediate(Store& store, const Issuer& root,
                                                         std::string_view rootPassword,
                                                         const IntermediateRequest& request);

struct IntermediateInfo {
  std::string id;
  std::shared_ptr<const crt::Certificate> cert;
  bool current = false;
  bool unlocked = false;
  bool revoked = false;  // listed on the root's CRL
};
// Every intermediate, oldest first.
[[nodiscard]] Result<std::vector<IntermediateInfo>> Intermediates(Store& store);

// The issuer of web issuance, CSR signing and renewal: the current
// intermediate, unlocked; while it is locked, a request that carries the root
// password unlocks it (kWrongPassword for a wrong one), others fail
// kUnavailable "the issuing intermediate is locked: ...". Without an
// intermediate, the root unlocked with rootPassword ("" when none was sent).
[[nodiscard]] Result<Issuer> IssuingIssuer(Store& store,
                                           std::optional<std::string_view> rootPassword);
// The unlocked current intermediate, or kUnavailable: for clients that have
// no root password (EST).
[[nodiscard]] Result<Issuer> OnlineIssuer(Store& store);
// The issuer whose key signed cert (its signature checked): the root
// (UnlockRootForAct) or an intermediate (unlocked as IssuingIssuer does).
// kNotFound when none of this CA's issuers did.
[[nodiscard]] Result<Issuer> IssuerOf(Store& store, const crt::Certificate& cert,
                                      std::optional<std::string_view> rootPassword,
                                      std::optional<std::string_view> rootKeyPem = std::nullopt);
// The current intermediate's state: "none", "locked" or "ready".
[[nodiscard]] std::string IssuingState(Store& store);
// The key password, unwrapped with the root password (kWrongPassword;
// kNotFound while no intermediate exists).
[[nodiscard]] Result<std::string> IssuingKeyPassword(Store& store, std::string_view rootPassword);
// Unlocks every intermediate with the key password unwrapped with the root
// password (the first admin login after a start). Nothing to do when there
// is none or they are unlocked.
[[nodiscard]] Result<void> UnlockIssuingWithRootPassword(Store& store,
                                                         std::string_view rootPassword);
// Unlocks every intermediate with the key password itself.
[[nodiscard]] Result<void> UnlockIssuing(Store& store, std::string_view keyPassword);
// Reads the key password at start: ISSUING_KEY_PASSWORD_FILE when set (an
// unreadable file refuses the start, naming the setting), else
// $CREDENTIALS_DIRECTORY/issuing-key-password when present (a systemd
// credential). A password that opens nothing is logged; the intermediate
// stays locked until a login.
[[nodiscard]] Result<void> UnlockIssuingAtStart(Store& store);
// Signs a fresh CRL for every unlocked intermediate whose CRL is missing or
// past half its lifetime; failures are logged.
void RefreshIntermediateCrls(Store& store, int64_t now);
// The lifetime the CRL of whose gets when signed now.
[[nodiscard]] int64_t CrlLifetimeOf(Store& store, const CrlOf& whose);
// Forgets the unlocked keys (tests of a restart in one process).
void LockIssuing();

// ---- The root offline -----------------------------------------------------------------

// Whether the root's key has left the store (its certificate stays).
[[nodiscard]] bool RootOffline(Store& store);
// The root for a root-only act (signing an intermediate or the root's CRL,
// revoking an intermediate): from the store with password, or, while the
// root is offline, from rootKeyPem sent with this one request, decrypted
// with password and checked against the root certificate; it is never
// written anywhere. Offline without it: kInvalidInput.
[[nodiscard]] Result<Issuer> UnlockRootForAct(Store& store, std::string_view password,
                                              std::optional<std::string_view> rootKeyPem);
// The root key file for safekeeping, checked against password: as stored
// when it already has the strong parameters (or no password), else the same
// key encrypted anew with them (the stored file is unchanged).
[[nodiscard]] Result<std::string> ExportRootKey(Store& store, std::string_view password);
// Removes the root key from the store, once an intermediate is current
// (kInvalidInput before), the password checked first.
[[nodiscard]] Result<void> TakeRootOffline(Store& store, std::string_view password);
// Rewrites the stored root key with the strong parameters, under newPassword
// when given (every intermediate's key password is wrapped anew under it).
[[nodiscard]] Result<void> RekeyRoot(Store& store, std::string_view password,
                                     std::optional<std::string_view> newPassword);
// Puts intermediate id on the root's CRL; it stops being current.
[[nodiscard]] Result<void> RevokeIntermediate(Store& store, const Issuer& root, std::string_view id,
                                              int reason, int64_t now);
// ---- EST enrollment ---------------------------------------------------------------------

// What the administrator asks for: a label, the names a device may enroll
// (a leading "*." allows any one label there), the certificate profile
// ("server" when empty) and how many enrollments it allows.
struct EstCredentialRequest {
  std::string label;
  std::vector<std::string> names;
  std::string profile;
  int64_t uses = 1;
};
// The stored record and its password, which exists only in this answer.
struct NewEstCredential {
  EstCredential record;
  std::string password;  // secret: shown once, then wiped by the caller
};
// Checks the request (kInvalidInput naming the field), draws a user name and
// a 256-bit password, and stores the record with the password's digest.
[[nodiscard]] Result<NewEstCredential> CreateEstCredential(Store& store,
                                                           const EstCredentialRequest& request);
// The record of username when password is its password and it has a use
// left: kUnauthorized "incorrect enrollment credentials" for an unknown user
// or a wrong password alike, kForbidden when used up.
[[nodiscard]] Result<EstCredential> CheckEstCredential(Store& store, std::string_view username,
                                                       std::string_view password);
// Whether a requested name is among the credential's names (host names
// compare case-insensitively; "*.example.com" allows one label before it).
[[nodiscard]] bool EstNameAllowed(const EstCredential& credential, std::string_view name);
// A TLS client certificate (DER) presented for re-enrollment, parsed, when
// one of this CA's issuers signed it, it is valid at now and its issuer's
// CRL does not list it; otherwise kUnauthorized saying which.
[[nodiscard]] Result<std::unique_ptr<crt::Certificate>> CheckEstClientCertificate(Store& store,
                                                                                  Span der,
                                                                                  int64_t now);

}  // namespace vantro::ca

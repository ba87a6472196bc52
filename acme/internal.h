#pragma once
// Helpers shared by the acme files; not part of the module's surface.
#include <openssl/ssl.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca/ca.h"
#include "crt/crt.h"
#include "http/http.h"
#include "utils/openssl_ptr.h"
#include "utils/result.h"
#include "utils/utils.h"

namespace vantro::acme::internal {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;
using PKey = utils::PKeyPtr;

// ---- Limits (every bound of the module in one place) ------------------------

inline constexpr size_t kMaxBody = 64 * 1024;    // a CSR with many names fits
inline constexpr size_t kMaxNonces = 20000;      // oldest dropped beyond
inline constexpr int64_t kNonceLifetime = 3600;  // seconds
// What a client without a password can make the server hold, and its worst
// case (measured on x86-64 with a 253-byte name per identifier, the longest
// DNS name; tests/e2e/hostile_acme_test.cpp floods up to these bounds):
//
//   accounts       kMaxAccounts            10,000 x <= 5 KiB (an RSA-8192 JWK of
//                                          its defined members only, 10 contacts
//                                          of 256 bytes)                 <= 50 MiB
//                  in practice the hourly bounds below keep a flood to
//                  kAccountsPerHour x 5 KiB = 1 MiB an hour
//   orders         kMaxOrders               5,000 x ~0.5 KiB (the identifiers'
//                                          names are counted with their
//                                          authorizations)              ~2.5 MiB
//   authorizations kMaxAuthzs              10,000 x ~1.2 KiB (a 253-byte name,
//                                          three challenges, its map entry) ~12 MiB
//
// so a flood of orders costs at most ~15 MiB on top of idle (measured: +19 MiB
// of resident size for 10,000 authorizations of 252-byte names, allocator
// slack included), and the accounts one hour of flooding can make 1 MiB more. An order is written
// to the store as JSON of about 0.4 KiB per identifier (at most 40 KiB).
inline constexpr size_t kMaxAccounts = 10000;
// New accounts without an external account binding, in the last hour: from
// one client address (IPv6: one /64) and from everyone together. A refusal is
// rateLimited with Retry-After.
inline constexpr size_t kAccountsPerNetworkPerHour = 10;
inline constexpr size_t kAccountsPerHour = 200;
// When the account table is full, accounts whose last valid order (or, for
// those without one, whose creation) is older than this give way, so a flood
// of accounts cannot close registration for good.
inline constexpr int64_t kAccountIdleLifetime = 30 * 86400;
// Orders and authorizations alive at once (any state, until they expire), in
// all and per account. When the whole table is full, the account created
// last among those holding unfinished orders gives up its newest one to an
// older account's new order, so a flood from fresh accounts cannot stop the
// accounts that were there before it; the newest account itself is refused.
inline constexpr size_t kMaxOrders = 5000;
inline constexpr size_t kMaxAuthzs = 10000;
inline constexpr size_t kMaxOrdersPerAccount = 100;
inline constexpr size_t kMaxAuthzsPerAccount = 1000;
inline constexpr size_t kMaxIdentifiers = 100;       // per order
inline constexpr int64_t kOrderLifetime = 4 * 3600;  // orders and their authorizations
inline constexpr int kValidationTimeoutMs = 10000;
// Validations run on their own few workers (they wait on the network, not the
// CPU); beyond the running ones at most kValidationQueue wait (a waiting job
// is a few hundred bytes), and one account holds at most its fair share,
// (workers + queue) / accounts holding any, between 1 and
// kValidationsPerAccount, running or waiting: 16 accounts at 8 leave room
// for more. A challenge POST over either bound is refused (rateLimited,
// Retry-After) and its challenge stays pending, so the client may simply post
// it again.
inline constexpr size_t kValidationWorkers = 4;
inline constexpr size_t kValidationQueue = 128;
inline constexpr size_t kValidationsPerAccount = 8;
// How long a challenge POST waits for its validation before it answers
// "processing": a peer on the local network answers well within it, so the
// client has the outcome in one round trip; a slow one holds the
// connection's thread no longer than this.
inline constexpr int kValidationGraceMs = 250;
inline constexpr size_t kMaxChallengeBody = 8 * 1024;
inline constexpr int kRetryAfterSeconds = 1;

// ---- Encoding -----------------------------------------------------------------

// RFC 7515, section 2: URL-safe alphabet, no padding.
inline std::string Base64UrlEncode(Span data) { return utils::Base64UrlEncode(data); }
inline std::string Base64UrlEncode(std::string_view s) {
  return Base64UrlEncode(Span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict: only the URL-safe alphabet, no padding, unused trailing bits zero.
inline std::optional<Bytes> Base64UrlDecode(std::string_view text) {
  return utils::Base64UrlDecode(text);
}
// Lower-case hex, two digits a byte.
[[nodiscard]] std::string Hex(Span bytes);
// n random bytes, base64url: identifiers, tokens and nonces.
[[nodiscard]] std::string RandomToken(size_t bytes);
[[nodiscard]] int64_t Now();
// RFC 3339 UTC.
[[nodiscard]] std::string Rfc3339(int64_t unixSeconds);
// The first JSON value of text, which must be all of it; nullopt on a syntax error.
[[nodiscard]] std::optional<boost::json::value> ParseJson(std::string_view text);

// ---- Problems (RFC 8555, section 6.7; RFC 7807) ----------------------------------

struct Problem {
  int status = 400;
  std::string type;  // the part after "urn:ietf:params:acme:error:"
  std::string detail;
};
template <class T>
using Answer = std::expected<T, Problem>;
inline std::unexpected<Problem> Refuse(int status, std::string type, std::string detail) {
  return std::unexpected<Problem>(Problem{status, std::move(type), std::move(detail)});
}
[[nodiscard]] boost::json::object ProblemJson(const Problem& p);

// ---- Answers ---------------------------------------------------------------------

// The ACME base (crt::DerivePublicBases): from PUBLIC_URL when set, else
// from the request's Host when the server is known by it (scheme by
// ENABLE_TLS), else "localhost" with the request's port. No trailing slash.
[[nodiscard]] std::string BaseUrl(const http::Request& r);
// BaseUrl + "/acme/" + rest.
[[nodiscard]] std::string AcmeUrl(const http::Request& r, std::string_view rest);

// Every answer: a fresh Replay-Nonce, Link to the directory, no caching.
void CommonHeaders(http::ResponseWriter& w, const http::Request& r);
void SendJson(http::ResponseWriter& w, const http::Request& r, int status,
              const boost::json::value& body);
void SendProblem(http::ResponseWriter& w, const http::Request& r, const Problem& p);

// ---- Nonces ----------------------------------------------------------------------

[[nodiscard]] std::string IssueNonce();
// True once per issued, unexpired nonce.
[[nodiscard]] bool ConsumeNonce(std::string_view nonce);

// ---- JWS (RFC 7515 flattened JSON, RFC 8555 section 6.2) ---------------------------

struct JwsMessage {
  std::string alg, nonce, url;
  std::optional<std::string> kid;
  std::optional<boost::json::object> jwk;
  std::string signingInput;  // protected "." payload, as sent
  Bytes signature;
  std::string payload;  // decoded; empty for POST-as-GET
};
// Structure only, no cryptography. The inner JWS of a key change carries no
// nonce (RFC 8555, 7.3.5): requireNonce false refuses one instead.
[[nodiscard]] Answer<JwsMessage> ParseJws(std::string_view body, bool requireNonce = true);
// The public key a JWK describes (RSA >= 2048 bits, EC P-256/P-384, Ed25519).
[[nodiscard]] Answer<PKey> KeyFromJwk(const boost::json::object& jwk);
// RFC 7638 thumbprint, base64url of SHA-256 over the required members.
[[nodiscard]] Answer<std::string> Thumbprint(const boost::json::object& jwk);
// alg must fit the key; the signature is checked with OpenSSL.
[[nodiscard]] Answer<void> VerifyJws(const JwsMessage& m, EVP_PKEY* key);

// ---- States (RFC 8555, 7.1.6) ------------------------------------------------------------

// Statuses as the server keeps them; Text() gives the protocol's word, and
// the Parse functions read the words stored in the store's records.
enum class AccountStatus : uint8_t { kValid, kDeactivated, kRevoked };
enum class OrderStatus : uint8_t { kPending, kReady, kProcessing, kValid, kInvalid };
enum class AuthzStatus : uint8_t { kPending, kValid, kInvalid, kDeactivated, kExpired, kRevoked };
enum class ChallengeStatus : uint8_t { kPending, kProcessing, kValid, kInvalid };
enum class ChallengeType : uint8_t { kHttp01, kTlsAlpn01, kDns01 };
[[nodiscard]] std::string_view Text(AccountStatus s);
[[nodiscard]] std::string_view Text(OrderStatus s);
[[nodiscard]] std::string_view Text(AuthzStatus s);
[[nodiscard]] std::string_view Text(ChallengeStatus s);
[[nodiscard]] std::string_view Text(ChallengeType t);
[[nodiscard]] std::optional<AccountStatus> ParseAccountStatus(std::string_view text);
[[nodiscard]] std::optional<AuthzStatus> ParseAuthzStatus(std::string_view text);
[[nodiscard]] std::optional<ChallengeStatus> ParseChallengeStatus(std::string_view text);
[[nodiscard]] std::optional<ChallengeType> ParseChallengeType(std::string_view text);

// ---- Accounts -----------------------------------------------------------------------

struct Account {
  std::string id;
  std::string thumbprint;
  boost::json::object jwk;  // only the members its key type defines
  AccountStatus status = AccountStatus::kValid;
  std::vector<std::string> contact;
  int64_t createdAt = 0;
  int64_t lastValidOrder = 0;  // 0: none yet
};
[[nodiscard]] std::optional<Account> FindAccount(std::string_view id);
[[nodiscard]] std::optional<Account> FindAccountByThumbprint(std::string_view thumbprint);
// Stores a new account, atomically on disk first. clientNetwork is what the
// hourly bounds count (utils::ClientNetwork); an account with an external
// account binding is not counted against them (an administrator made its key).
[[nodiscard]] Answer<void> CreateAccount(const Account& account, std::string_view clientNetwork,
                                         bool bound);
// Stores an update of an existing account.
[[nodiscard]] Answer<void> SaveAccount(const Account& account);
// Removes an account that was just created (its binding could not be spent).
void DeleteAccount(const std::string& id);
// An order of the account became valid: the account is in use.
void NoteValidOrder(const std::string& accountId, int64_t when);
// The JWK reduced to the members its key type defines (RFC 7518 6.2.1, 6.3.1;
// RFC 8037 2): whatever else a client sends is never stored.
[[nodiscard]] Answer<boost::json::object> DefinedMembers(const boost::json::object& jwk);
// Replaces an account's key; the new key must not belong to another account
// (409 with that account's id in the detail).
[[nodiscard]] Answer<void> ChangeAccountKey(const std::string& id, const boost::json::object& jwk,
                                            const std::string& thumbprint);
// Forgets the accounts read from disk (the next use reads them again).
void ResetAccounts();

// ACME_EAB_REQUIRED=true.
[[nodiscard]] bool EabRequired();
// Checks a newAccount payload's externalAccountBinding (required or not by
// the setting): the binding key's kid, or "" when the payload has none. The
// key is not spent here: hold the lock from LockExternalBindings() from the
// check until SpendExternalBinding, after the account was saved, so a key
// binds one account and a refused account spends nothing.
[[nodiscard]] std::unique_lock<std::mutex> LockExternalBindings();
[[nodiscard]] Answer<std::string> CheckExternalBinding(const boost::json::object& payload,
                                                       const std::string& url,
                                                       const std::string& accountThumbprint);
[[nodiscard]] Answer<void> SpendExternalBinding(const std::string& kid,
                                                const std::string& accountId);

// ---- Identifiers ------------------------------------------------------------------------

struct Identifier {
  std::string type;   // "dns" or "ip"
  std::string value;  // lower-case name, or the address in its canonical text
  bool operator==(const Identifier&) const = default;
  auto operator<=>(const Identifier&) const = default;
};
// Parses and normalises one identifier object; rejects names outside the
// allowed domains (rejectedIdentifier) and malformed ones (malformed).
[[nodiscard]] Answer<Identifier> CheckIdentifier(const boost::json::value& v,
                                                 const std::vector<std::string>& domains);
// A DNS name made of LDH labels, lower case, without a trailing dot.
[[nodiscard]] bool IsHostName(std::string_view name);
// The canonical text of an IPv4 or IPv6 address, or nullopt.
[[nodiscard]] std::optional<std::string> CanonicalIp(std::string_view text);
[[nodiscard]] bool IsPrivateIp(std::string_view canonical);

// ---- Orders and authorizations (in memory, recorded in the store until they expire) ------

struct Challenge {
  ChallengeType type = ChallengeType::kHttp01;
  std::string token;
  ChallengeStatus status = ChallengeStatus::kPending;
  int64_t validated = 0;
  std::optional<Problem> error;
};
struct Authz {
  std::string id, accountId, orderId;
  Identifier identifier;  // for "*.NAME" the base NAME, with wildcard set
  bool wildcard = false;
  AuthzStatus status = AuthzStatus::kPending;  // as recorded: expiry is applied by StatusOf
  int64_t expires = 0;
  std::vector<Challenge> challenges;
};
// A challenge is named by its authorization's identifier and its place in it.
[[nodiscard]] std::string ChallengeId(const Authz& a, size_t index);
// (authorization id, index) of a challenge id; nullopt when it is none of ours.
[[nodiscard]] std::optional<std::pair<std::string, size_t>> SplitChallengeId(std::string_view id);

// What the order itself records about its finalization; every other status
// is derived from its authorizations.
enum class Finalization : uint8_t { kNone, kProcessing, kDone, kFailed };
struct Order {
  std::string id, accountId;
  int64_t accountCreatedAt = 0;  // a full table refuses the newest account first
  int64_t expires = 0;
  std::vector<Identifier> identifiers;
  std::vector<std::string> authzIds;
  Finalization finalization = Finalization::kNone;
  std::string certId;
  std::optional<Problem> error;  // why finalization failed
};
using AuthzList = std::vector<const Authz*>;  // an order's authorizations, in its order

// The transitions, as plain functions of the records (Orders.cpp applies them
// under its lock and records the outcome; tests/acme/states_test.cpp walks
// them as a table). Each returns false, changing nothing, when the event does
// not apply in the current state.
[[nodiscard]] AuthzStatus StatusOf(const Authz& a, int64_t now);
// RFC 8555, 7.1.6: valid or invalid once finalized; processing while
// finalizing; else invalid when expired or an authorization failed, pending
// while one is pending, ready when all are valid.
[[nodiscard]] OrderStatus StatusOf(const Order& o, const AuthzList& authzs, int64_t now);
// The problem an invalid order shows; nullopt for other states.
[[nodiscard]] std::optional<Problem> WhyInvalid(const Order& o, const AuthzList& authzs,
                                                int64_t now);
// A challenge POST: pending challenge of a pending authorization → processing.
[[nodiscard]] bool OnValidationStart(const Authz& a, Challenge& c, int64_t now);
// processing → pending, when its validation could not be queued.
[[nodiscard]] bool OnValidationRefused(Challenge& c);
// The validation's outcome: processing → valid or invalid, and the
// authorization with it unless it is no longer pending (deactivated or expired
// meanwhile: it stays so).
[[nodiscard]] bool OnValidationEnd(Authz& a, Challenge& c, bool valid, std::optional<Problem> error,
                                   int64_t now);
// pending or valid → deactivated (RFC 8555, 7.5.2).
[[nodiscard]] bool OnDeactivate(Authz& a, int64_t now);
// ready → processing.
[[nodiscard]] bool OnFinalizeStart(Order& o, const AuthzList& authzs, int64_t now);
// processing → valid with the certificate, or on failure: a refused CSR
// (badCSR) leaves the order ready for a better one, any other failure ends it.
[[nodiscard]] bool OnFinalizeEnd(Order& o, const std::string& certId, std::optional<Problem> error);

// An order with the status and error it shows now.
struct OrderView {
  Order order;
  OrderStatus status = OrderStatus::kPending;
  std::optional<Problem> error;
};
// The account's age and the identifiers make an order; refusals are
// rateLimited (the bounds above).
[[nodiscard]] Answer<OrderView> CreateOrder(const Account& account,
                                            std::vector<Identifier> identifiers);
[[nodiscard]] std::optional<OrderView> FindOrder(std::string_view id);
// Copies of the current state, with expiry applied to the status.
[[nodiscard]] std::optional<Authz> FindAuthz(std::string_view id);
// The authorization holding this challenge.
[[nodiscard]] std::optional<Authz> FindAuthzOfChallenge(std::string_view challengeId);
// Records a challenge's outcome and its authorization's status.
void SetChallengeResult(const std::string& authzId, size_t index, bool valid,
                        std::optional<Problem> error);
// pending → processing; false when another request got there first.
[[nodiscard]] bool SetChallengeProcessing(const std::string& authzId, size_t index);
// processing → pending, when its validation could not be queued.
void SetChallengePending(const std::string& authzId, size_t index);
// Waits until the challenge is no longer processing (or is gone), at most until
// the deadline; true when it settled.
bool WaitChallengeSettled(const std::string& authzId, size_t index,
                          std::chrono::steady_clock::time_point deadline);
// ready → processing (false when it was not ready), then valid or invalid.
[[nodiscard]] bool BeginFinalize(const std::string& orderId);
void EndFinalize(const std::string& orderId, const std::string& certId,
                 std::optional<Problem> error);
// pending or valid → deactivated (RFC 8555, 7.5.2); false otherwise.
[[nodiscard]] bool DeactivateAuthz(const std::string& authzId);
// The identifiers of an account's orders that are still alive.
[[nodiscard]] std::vector<std::string> OrdersOf(std::string_view accountId);
// Forgets the orders in memory (the next use reads them from the store again).
void ResetOrders();
// Queues the validation of an authorization's challenge (index) with the
// account key's thumbprint; false when the pool refused it.
[[nodiscard]] bool QueueValidation(const Authz& authz, size_t index, const std::string& thumbprint);

// An order with its authorizations as the store keeps it (JSON); processing
// challenges are kept so a restart can resume their validation, a processing
// finalization is kept as ready (it is simply posted again).
[[nodiscard]] std::string EncodeOrderRecord(const Order& o, const std::vector<Authz>& authzs);
[[nodiscard]] std::optional<std::pair<Order, std::vector<Authz>>> DecodeOrderRecord(
    const std::string& id, std::string_view text);

// ---- Challenge validation -------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using utils::Fd;
// A setting's value, or fallback when it is unset or empty.
[[nodiscard]] std::string Setting(const char* name, const char* fallback);
// Waits for events on a descriptor until the deadline; false on timeout.
[[nodiscard]] bool WaitFor(int fd, short events, Clock::time_point deadline);
// A non-blocking TCP connection to host:port made before the deadline.
[[nodiscard]] Answer<int> ConnectWithin(const std::string& host, const std::string& port,
                                        Clock::time_point deadline);

// http-01 (RFC 8555, section 8.3): GET http://NAME:PORT/.well-known/acme-challenge/TOKEN
// must answer 200 with the key authorization.
[[nodiscard]] Answer<void> ValidateHttp01(const Identifier& id, const std::string& token,
                                          const std::string& keyAuthorization);
// tls-alpn-01 (RFC 8737): a TLS handshake offering only "acme-tls/1" to
// NAME:443 (ACME_TLSALPN01_PORT elsewhere) must show a certificate naming
// only the identifier, with the critical acmeIdentifier extension holding
// SHA-256 of the key authorization.
[[nodiscard]] Answer<void> ValidateTlsAlpn01(const Identifier& id,
                                             const std::string& keyAuthorization);
// A few workers for validations with a bounded queue and a bound per owner.
class ValidationPool {
 public:
  ValidationPool(size_t workers, size_t maxQueued, size_t maxPerOwner);
  ~ValidationPool();  // runs what is queued, then joins the workers
  ValidationPool(const ValidationPool&) = delete;
  ValidationPool& operator=(const ValidationPool&) = delete;
  // Queues job for a worker; false, without queueing it, when the queue or
  // the owner's share is full.
  [[nodiscard]] bool Submit(const std::string& owner, std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// The server's pool for challenge validations.
[[nodiscard]] ValidationPool& Validations();

// dns-01 (RFC 8555, section 8.4): a TXT record at _acme-challenge.NAME holding
// base64url(SHA-256(key authorization)), asked of ACME_DNS_RESOLVER or the
// system's resolver.
[[nodiscard]] Answer<void> ValidateDns01(const Identifier& id, const std::string& keyAuthorization);

// ---- Object identifiers (RFC 5280, 4.2.1 and 5.2) ----------------------------------------------

inline const der::Oid kCommonName = {2, 5, 4, 3};
inline const der::Oid kSubjectKeyId = {2, 5, 29, 14};
inline const der::Oid kKeyUsage = {2, 5, 29, 15};
inline const der::Oid kSubjectAltName = {2, 5, 29, 17};
inline const der::Oid kBasicConstraints = {2, 5, 29, 19};
inline const der::Oid kCrlNumber = {2, 5, 29, 20};
inline const der::Oid kReasonCode = {2, 5, 29, 21};
inline const der::Oid kNameConstraints = {2, 5, 29, 30};
inline const der::Oid kCrlDistributionPoints = {2, 5, 29, 31};
inline const der::Oid kAuthorityKeyId = {2, 5, 29, 35};
inline const der::Oid kExtKeyUsage = {2, 5, 29, 37};
inline const der::Oid kServerAuth = {1, 3, 6, 1, 5, 5, 7, 3, 1};
inline const der::Oid kClientAuth = {1, 3, 6, 1, 5, 5, 7, 3, 2};

// ---- Intermediate and issuance -----------------------------------------------------------------

struct Issuer {
  std::shared_ptr<const crt::Certificate> cert;
  std::shared_ptr<const ca::Issuer> signer;  // the one way to sign with its key
  std::vector<std::string> domains;
};
// The unlocked intermediate, unlocking it from ACME_KEY_PASSWORD_FILE when
// that is set; a 503 problem while there is none or it is locked.
[[nodiscard]] Answer<Issuer> CurrentIssuer();

// The intermediate's certificate for these domains under the root.
[[nodiscard]] Result<Bytes> EncodeIntermediate(const ca::Issuer& root, EVP_PKEY* key,
                                               const std::vector<std::string>& domains,
                                               int64_t now);

// The X.509 parts acme writes itself (DER by der/, signatures by OpenSSL).
struct TbsParts {
  Bytes serial;   // positive, big-endian
  Span issuer;    // whole Name
  Bytes subject;  // whole Name
  int64_t notBefore = 0, notAfter = 0;
  Bytes spki;        // whole SubjectPublicKeyInfo
  Bytes extensions;  // the extensions' concatenated encodings
};
// The Certificate: version 3, parts.serial, the signer's signature scheme,
// signed (and checked) by the signer.
[[nodiscard]] Result<Bytes> SignCertificate(const TbsParts& parts, const ca::Issuer& signer);
// A random serial (crt::RandomSerial) of exactly 16 octets with the top bit
// clear: acme names a certificate by the hex of its serial INTEGER's content,
// so the serial must be written as drawn, with no octet trimmed or added.
[[nodiscard]] Result<Bytes> IdSerial();
[[nodiscard]] Result<Bytes> SpkiOf(EVP_PKEY* key);

struct CsrInfo {
  PKey key;
  Bytes spki;
  std::vector<Identifier> names;  // sorted, unique
};
// DER CSR: parsed and its self-signature checked by OpenSSL; names from the
// subjectAltName request extension and the common name. badCSR problems.
[[nodiscard]] Answer<CsrInfo> ParseCsr(Span der);
struct IssuedCert {
  std::string serialHex;  // lower-case hex of the serial: the certificate's id
  Bytes leaf;             // DER
  std::string chainPem;   // leaf, then intermediate
  int64_t notAfter = 0;
};
// The leaf for a finalized order; crlUrl goes into its distribution point.
[[nodiscard]] Result<IssuedCert> IssueLeaf(const Issuer& issuer, const CsrInfo& csr,
                                           const std::string& crlUrl);

// ---- Revocation ---------------------------------------------------------------------------------

// Records an issued certificate's owner and names beside its chain.
[[nodiscard]] Result<void> StoreIssued(const IssuedCert& cert, const std::string& accountId,
                                       const std::vector<Identifier>& names);
void ServeRevokeCert(http::ResponseWriter& w, http::Request& r);
[[nodiscard]] bool IsRevoked(const std::string& serialHex);
// Adds a serial to the intermediate's CRL and signs it anew (reason -1: none
// given, written as unspecified); alreadyRevoked twice.
[[nodiscard]] Answer<void> RecordRevocation(const Issuer& issuer, const std::string& serialHex,
                                            int reason);
// RFC 9773 renewal information for one certificate we issued.
void ServeRenewalInfo(http::ResponseWriter& w, http::Request& r, std::string_view certId,
                      const Issuer& issuer);
// The intermediate's CRL (RFC 5280, section 5): the stored one, re-signed
// when half of its week is gone.
void ServeCrl(http::ResponseWriter& w, http::Request& r, const Issuer& issuer);

// ---- Audit ---------------------------------------------------------------------------

// "name name … (account ID)" for an audit record.
[[nodiscard]] std::string AuditName(const std::vector<Identifier>& names,
                                    std::string_view accountId);
// Hands one record to the audit sink; failure is null for a success.
void AuditClient(const http::Request& r, std::string_view action, std::string_view name,
                 std::string_view serialHex, const Problem* failure);

// Store paths under root/acme/.
[[nodiscard]] Result<std::string> AcmePath(std::string_view rest);
// mkdir -p of root/acme/<sub> (0700).
[[nodiscard]] Result<void> EnsureAcmeDir(std::string_view sub);

// acme's own records, one JSON file each (StoreRecords.cpp is the only code
// that knows where): accounts, orders with their authorizations, external
// account binding keys. Ids are IsIdText.
enum class RecordKind : uint8_t { kAccount, kOrder, kEabKey };
[[nodiscard]] Result<std::string> ReadRecord(RecordKind kind, std::string_view id);
// Atomically (temporary file, fsync, rename), mode 0600; creates the folder.
[[nodiscard]] Result<void> WriteRecord(RecordKind kind, std::string_view id, std::string_view text);
[[nodiscard]] Result<void> RemoveRecord(RecordKind kind, std::string_view id);
// The ids of every record of a kind (none when the folder does not exist).
[[nodiscard]] std::vector<std::string> ListRecords(RecordKind kind);

// Wraps a secret under a password (PBKDF2-HMAC-SHA256, AES-256-GCM) and back.
inline Result<std::string> WrapSecret(std::string_view secret, std::string_view password) {
  return ca::WrapUnderRootPassword(secret, password);
}
inline Result<std::string> UnwrapSecret(std::string_view wrapped, std::string_view password) {
  return ca::UnwrapUnderRootPassword(wrapped, password);
}

// ---- Requests and handlers ------------------------------------------------------------------

// An authenticated POST: the JWS checked (url, nonce, signature) and its signer.
struct Caller {
  JwsMessage message;
  std::optional<Account> account;  // with kid (every resource but newAccount)
  boost::json::object jwk;         // the signer's key, from the header or the account
  std::string thumbprint;
  [[nodiscard]] bool PostAsGet() const { return message.payload.empty(); }
};
// newAccount signs with its key itself (kJwk); revokeCert with the account or
// the certificate's key (kEither); every other resource names an existing,
// valid account by kid (kKid).
enum class Signer { kKid, kJwk, kEither };
[[nodiscard]] Answer<Caller> Authenticate(http::Request& r, Signer signer);
// The payload as a JSON object ("{}" for POST-as-GET callers that must send one).
[[nodiscard]] Answer<boost::json::object> PayloadObject(const Caller& c);

void ServeDirectory(http::ResponseWriter& w, http::Request& r);
void ServeNewNonce(http::ResponseWriter& w, http::Request& r);
void ServeNewAccount(http::ResponseWriter& w, http::Request& r);
void ServeAccount(http::ResponseWriter& w, http::Request& r, std::string_view id);
void ServeAccountOrders(http::ResponseWriter& w, http::Request& r, std::string_view id);
void ServeKeyChange(http::ResponseWriter& w, http::Request& r);
void ServeNewOrder(http::ResponseWriter& w, http::Request& r, const Issuer& issuer);
void ServeOrder(http::ResponseWriter& w, http::Request& r, std::string_view id);
void ServeFinalize(http::ResponseWriter& w, http::Request& r, std::string_view id,
                   const Issuer& issuer);
void ServeCertificate(http::ResponseWriter& w, http::Request& r, std::string_view id);
void ServeAuthz(http::ResponseWriter& w, http::Request& r, std::string_view id);
void ServeChallenge(http::ResponseWriter& w, http::Request& r, std::string_view id);

[[nodiscard]] boost::json::object OrderJson(const http::Request& r, const OrderView& o);
// Letters, digits, "-" and "_", at most 64: the shape of every identifier we hand out.
[[nodiscard]] bool IsIdText(std::string_view s);

// ---- Validation transport and outcome -------------------------------------------------------

// A TLS client session over a connected non-blocking socket. No chain is
// checked: what a validation proves is in what the peer shows (tls-alpn-01)
// or answers (http-01 after a redirect to https), not in who vouches for it.
struct TlsSession {
  utils::OsslPtr<SSL_CTX, SSL_CTX_free> ctx;
  utils::OsslPtr<SSL, SSL_free> ssl;
};
// The handshake with these ALPN protocols (wire form; empty: none) and this
// SNI (empty: none), finished before the deadline.
[[nodiscard]] Answer<TlsSession> TlsConnect(int fd, const std::string& sni,
                                            std::span<const unsigned char> alpn,
                                            Clock::time_point deadline);

// One http-01 request's address: where the URL points, before the test
// settings move it (ACME_HTTP01_PORT stands in for port 80,
// ACME_TLSALPN01_PORT for 443, ACME_VALIDATION_HOST for every host).
struct HttpTarget {
  bool https = false;
  std::string host;  // a lower-case host name or an address's text, without brackets
  int port = 80;     // 80 or 443: nothing else is ever reached
  std::string path;  // absolute path with its query
  bool operator==(const HttpTarget&) const = default;
};
// Where a redirect's Location (absolute or relative to `from`) leads; only
// http and https on ports 80 and 443, without user information.
[[nodiscard]] Answer<HttpTarget> RedirectTarget(const HttpTarget& from, std::string_view location);
// Every byte the reading of one answer may take (head and framing included),
// so a peer cannot make a validation hold more.
inline constexpr size_t kMaxChallengeAnswer = kMaxChallengeBody + 4096;
struct HttpAnswer {
  int status = 0;
  std::string location;  // of a redirect
  std::string body;      // of a 200, decoded from its framing
};
// The answer once `raw` holds all of it (interim 1xx answers skipped; the
// body framed by Content-Length, chunked coding or the end of the
// connection, which `ended` tells); nullopt while more is needed; a problem
// for a malformed or oversized answer.
[[nodiscard]] Answer<std::optional<HttpAnswer>> ReadHttpAnswer(std::string_view raw, bool ended);

// Runs one validation: an exception inside it becomes a failure with a
// reason, and every failure leaves one log line with the challenge type, the
// identifier and the reason (control and non-ASCII bytes escaped).
[[nodiscard]] Answer<void> RunValidation(std::string_view type, const Identifier& id,
                                         const std::function<Answer<void>()>& validate);

// ---- Public addresses --------------------------------------------------------------------

// False when PUBLIC_URL is empty and the request's Host is not one the
// server is known as (SetHostCheck): no URL can be built for it.
[[nodiscard]] bool KnowsHost(const http::Request& r);
// The CRL of the intermediate on the plain-HTTP base (crt::DerivePublicBases),
// for the distribution point of a leaf.
[[nodiscard]] std::string CrlUrl(const http::Request& r);

}  // namespace vantro::acme::internal

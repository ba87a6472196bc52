#pragma once
// api: the HTTP handlers, request-body decoding, the JSON writer and the
// compiled-in web page.
//
// Several people add to this header: add declarations with small edits in the
// section that owns them; never rewrite the file wholesale.
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "http/fs.h"
#include "http/http.h"
#include "utils/result.h"

namespace vantro::api {

// ---- Endpoints -------------------------------------------------------------

void RootCert(http::ResponseWriter& w, http::Request& r);            // /api/certs/root
void CreateCert(http::ResponseWriter& w, http::Request& r);          // /api/certs/create
void Certs(http::ResponseWriter& w, http::Request& r);               // /api/certs
void DeleteCert(http::ResponseWriter& w, http::Request& r);          // /api/certs/delete
void CertKeyDownloadZip(http::ResponseWriter& w, http::Request& r);  // /api/certs/download/
void Login(http::ResponseWriter& w, http::Request& r);               // /api/login
void Logout(http::ResponseWriter& w, http::Request& r);              // /api/logout
void RevokeCert(http::ResponseWriter& w, http::Request& r);          // /api/certs/revoke
void RenewCert(http::ResponseWriter& w, http::Request& r);           // /api/certs/renew
void CrlDer(http::ResponseWriter& w, http::Request& r);              // /crl.der
void CrlPem(http::ResponseWriter& w, http::Request& r);              // /crl.pem
void CrlStatus(http::ResponseWriter& w, http::Request& r);           // /api/crl
void Metrics(http::ResponseWriter& w, http::Request& r);             // /metrics
void AuditEntries(http::ResponseWriter& w, http::Request& r);        // /api/audit
void CertFullChain(http::ResponseWriter& w, http::Request& r);       // /api/certs/fullchain/
void CertPkcs12(http::ResponseWriter& w, http::Request& r);          // /api/certs/pkcs12
// The root CA for anyone who is to trust it (public).
void CaCertDer(http::ResponseWriter& w, http::Request& r);       // /ca.crt
void CaCertPem(http::ResponseWriter& w, http::Request& r);       // /ca.pem
void CaMobileConfig(http::ResponseWriter& w, http::Request& r);  // /ca.mobileconfig
void CaInfo(http::ResponseWriter& w, http::Request& r);          // /api/ca
void AcmeEnable(http::ResponseWriter& w, http::Request& r);          // /api/acme/enable
void AcmeEab(http::ResponseWriter& w, http::Request& r);             // /api/acme/eab
void AcmeCerts(http::ResponseWriter& w, http::Request& r);           // /api/acme/certs
void AcmeKeyPassword(http::ResponseWriter& w, http::Request& r);     // /api/acme/keypassword
// SSH certificates: the CA keys (admin), their public lines (public), signing.
void SshCa(http::ResponseWriter& w, http::Request& r);          // /api/ssh/ca
void SshSign(http::ResponseWriter& w, http::Request& r);        // /api/ssh/sign
void SshUserCaPub(http::ResponseWriter& w, http::Request& r);   // /ssh/user_ca.pub
void SshHostCaPub(http::ResponseWriter& w, http::Request& r);   // /ssh/host_ca.pub
void SshKnownHosts(http::ResponseWriter& w, http::Request& r);  // /ssh/known_hosts
// EST enrollment (RFC 7030): the CA certificates (public), enrollment and
// re-enrollment (their own credentials: Basic with an enrollment credential,
// or a TLS client certificate of this CA), and the credentials (admin).
void EstCaCerts(http::ResponseWriter& w, http::Request& r);            // /.well-known/est/cacerts
void EstSimpleEnroll(http::ResponseWriter& w, http::Request& r);       // .../simpleenroll
void EstSimpleReenroll(http::ResponseWriter& w, http::Request& r);     // .../simplereenroll
void EstCredentials(http::ResponseWriter& w, http::Request& r);        // /api/est/credentials
void EstCredentialsDelete(http::ResponseWriter& w, http::Request& r);  // .../credentials/delete

// ---- Sessions ----------------------------------------------------------------

// The session cookie's value, "" when the request carries none.
[[nodiscard]] std::string SessionToken(const http::Request& r);
// Starts a session of who (default: the root password's admin, before
// accounts exist) and sets its cookie on the answer.
void StartSession(http::ResponseWriter& w, const http::Request& r,
                  const auth::Principal& who = auth::RootPasswordPrincipal());
// Ends the request's session, if any, and clears its cookie.
void EndSession(http::ResponseWriter& w, const http::Request& r);
// When the client must still wait after failed password attempts: answers 429
// with Retry-After and returns true.
[[nodiscard]] bool AnswerThrottled(http::ResponseWriter& w, const http::Request& r);
// The outcome of a root password typed into a request: a wrong one counts
// against the client, a right one clears its failures, anything else (a
// busy pool, a broken key file) is no attempt.
enum class PasswordOutcome { kRight, kWrong, kNotCounted };
void CountPasswordAttempt(const http::Request& r, PasswordOutcome outcome, std::string_view what);

// ---- Failures ----------------------------------------------------------------

// The HTTP status of a kind of failure; every handler maps kinds through this.
[[nodiscard]] int StatusOf(ErrorKind kind);
// The plain-text answer of a failure: its text with the status of its kind.
void ErrorAnswer(http::ResponseWriter& w, const Error& error);
// A request body that could not be decoded: 413 when it is too large, 503
// when the decoder was busy, otherwise 400 with text.
void BodyErrorAnswer(http::ResponseWriter& w, const Error& error, std::string_view text);

// ---- Metrics -----------------------------------------------------------------

// Counts one answered request by its method and status class (every route's
// handler is wrapped by server::Route to call this).
void CountRequest(std::string_view method, int status);
// Records how long one issuance took (root key, new key, signing).
void ObserveIssuance(std::chrono::nanoseconds took);
// True when the request carries "Authorization: Bearer TOKEN" with TOKEN the
// value of METRICS_TOKEN, compared in constant time; never while METRICS_TOKEN
// is unset or empty. The guard admits such a request to /metrics (and to
// nothing else) without a session.
[[nodiscard]] bool MetricsBearerAccepted(const http::Request& r);

// ---- Audit log -----------------------------------------------------------------

// The audit log, one JSON object per line, kept by ca::Store. It rotates by
// size: a line that would take it over kAuditMaxFileBytes first moves it to
// audit.log.1 (.1 to .2 …), keeping ca::kAuditKeptFiles older files, so the
// log takes at most (4 + 1) × 4 MiB = 20 MiB.
inline constexpr int64_t kAuditMaxFileBytes = 4 << 20;
// Writes the summary lines of refusals (429) whose minute is over; a reader
// of the log calls it first.
void FlushAuditSummaries();

// What one line records. Actions in use: "root.create", "cert.issue",
// "cert.renew", "cert.revoke", "cert.delete", "key.download", "login",
// "acme.enable", "acme.eab", "acme.revoke", "acme.keypassword", and what
// ACME clients did: "acme.issue", "acme.revokecert"; "ssh.ca" (the SSH CA
// keys made), "ssh.sign" (an SSH certificate, named by its key id);
// "cert.sign" (a certificate for a PKCS #10 request);
// "est.enroll" (a device enrolled or re-enrolled), "est.credential",
// "est.credential.delete".
// "notify.test" (the administrator's test notice).
// Never a password or a key.
struct AuditEntry {
  std::string_view action;
  std::string_view name;    // the certificate's name, when there is one
  std::string_view serial;  // its serial number in decimal, when known
  bool success = false;
  int status = 0;          // the HTTP status of the answer
  std::string_view error;  // a failure's text
  // Who acted: an account's name, "token:NAME", "root-password" before
  // accounts exist; empty for the request's own (what the guard admitted).
  std::string_view user;
};

// Appends one line with the time and the client's address to the audit log
// (O_APPEND, one write per line, fsync). Without a root directory there is no
// log yet and nothing is written. A failure to write is logged, never
// answered: the change itself has already happened. An entry with status 429
// is only counted: one summary line per address, action and minute ("count"
// the number of refusals) is written once the minute is over, with the next
// line or read.
void Audit(const http::Request& r, const AuditEntry& entry);

// One change an ACME client made (acme hands these in; its serial in hex).
void AuditAcmeClient(const http::Request& r, std::string_view action, std::string_view name,
                     std::string_view serialHex, bool success, int status,
                     std::string_view error);

// The serial number (decimal) of the certificate in a PEM file, for an entry;
// empty when the file cannot be read.
[[nodiscard]] std::string AuditSerial(const std::string& certPath);

// A handler's writer that records its outcome in the audit log, once: when the
// answer's body starts (so the line is on disk before the client has the whole
// answer; an error answer's text becomes the entry's error) or, if the handler
// never wrote, when it ends. The handler fills in name and serial as it
// learns them:
//   void Handler(http::ResponseWriter& answer, http::Request& r) {
//     AuditedWriter w(answer, r, "cert.revoke");
//     ... w.name = domain; ... w.serial = serial; ...
class AuditedWriter : public http::RecordingWriter {
 public:
  AuditedWriter(http::ResponseWriter& w, const http::Request& r, std::string_view action)
      : http::RecordingWriter(w),
        request_(r),
        action_(action),
        uncaught_(std::uncaught_exceptions()) {}
  ~AuditedWriter() override;
  AuditedWriter(const AuditedWriter&) = delete;
  AuditedWriter& operator=(const AuditedWriter&) = delete;
  void Write(std::string_view data) override;

  std::string name;
  std::string serial;

 private:
  void Record(std::string_view body);
  const http::Request& request_;
  std::string_view action_;
  int uncaught_;
  bool aborted_ = false;
  bool recorded_ = false;
};

// ---- Web page ----------------------------------------------------------------

// The page's files, compiled into the executable.
const http::FileSystem& Frontend();
// The handler for "/" and every path no API route takes.
http::Handler SpaHandler(const http::FileSystem& fs);

// ---- Accounts, API tokens, two-factor login --------------------------------

void Users(http::ResponseWriter& w, http::Request& r);           // /api/users
void UsersDelete(http::ResponseWriter& w, http::Request& r);     // /api/users/delete
void UsersRole(http::ResponseWriter& w, http::Request& r);       // /api/users/role
void UsersPassword(http::ResponseWriter& w, http::Request& r);   // /api/users/password
void UsersTotp(http::ResponseWriter& w, http::Request& r);       // /api/users/totp
void UsersTotpConfirm(http::ResponseWriter& w, http::Request& r);  // /api/users/totp/confirm
void UsersTotpDelete(http::ResponseWriter& w, http::Request& r);   // /api/users/totp/delete
void UsersMe(http::ResponseWriter& w, http::Request& r);         // /api/users/me
void Tokens(http::ResponseWriter& w, http::Request& r);          // /api/tokens
void TokensDelete(http::ResponseWriter& w, http::Request& r);    // /api/tokens/delete
// Like AnswerThrottled, for the failures counted against one account name.
[[nodiscard]] bool AnswerThrottledAccount(http::ResponseWriter& w, std::string_view user);
// A password attempt on an account counts against the client and the name.
void CountAccountAttempt(const http::Request& r, std::string_view user, bool right,
                         std::string_view what);
// ---- Expiry notices (notify/) ---------------------------------------------------

// GET: the notice settings (no secrets) and the channels' last outcomes.
void NotifySettings(http::ResponseWriter& w, http::Request& r);  // /api/notify
// POST: a test notice to every configured channel; each channel's outcome.
void NotifyTest(http::ResponseWriter& w, http::Request& r);  // /api/notify/test
// ---- The issuing hierarchy (intermediates, the root offline) -------------------
void CaIntermediate(http::ResponseWriter& w, http::Request& r);
void CaKeyPassword(http::ResponseWriter& w, http::Request& r);
void CaIntermediateRevoke(http::ResponseWriter& w, http::Request& r);
void CaRootExport(http::ResponseWriter& w, http::Request& r);
void CaRootOffline(http::ResponseWriter& w, http::Request& r);
void CaRootRekey(http::ResponseWriter& w, http::Request& r);
void CaRootCrl(http::ResponseWriter& w, http::Request& r);
// Public: /crl/ID.der and /ca/ID.crt of an issuing intermediate.
void IntermediateCrl(http::ResponseWriter& w, http::Request& r);
void IntermediateCert(http::ResponseWriter& w, http::Request& r);
// ---- Certificate requests and profiles ----------------------------------------

// Certificates for keys their holders keep (PKCS #10 requests), and the
// Apple profile of a client or e-mail identity.
void SignCert(http::ResponseWriter& w, http::Request& r);          // /api/certs/sign
void CertMobileConfig(http::ResponseWriter& w, http::Request& r);  // /api/certs/mobileconfig/

// ---- Bringing an existing CA --------------------------------------------------

// /api/ca/import: POST a CA certificate and its key into a store without a root.
void CaImport(http::ResponseWriter& w, http::Request& r);
// /api/ca/subca/request: POST makes a CA key and its PKCS #10 request.
void SubCaRequest(http::ResponseWriter& w, http::Request& r);
// /api/ca/subca/certificate: POST installs the signed certificate as the issuing CA.
void SubCaCertificate(http::ResponseWriter& w, http::Request& r);

}  // namespace vantro::api

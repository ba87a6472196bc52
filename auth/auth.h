#pragma once
// auth: who may do what. Until the first account exists, one secret, the root
// CA password, makes its holder the administrator; then people log in with
// their own accounts (roles, optional TOTP) and scripts use API tokens. A
// session (a cookie), Basic credentials or a bearer token carry who it is.
// State between requests is small, bounded and lives in memory only: a
// restart logs everybody out and forgets failed attempts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace vantro::auth {

// ---- Settings ----------------------------------------------------------------

// REQUIRE_LOGIN (default true): false serves the open API, without login,
// setup code or throttling.
[[nodiscard]] bool RequireLogin();

// ---- Root password -----------------------------------------------------------

// Whether the store holds a root certificate (root/root.crt exists).
[[nodiscard]] bool RootExists();
// Checks a password against root/root.key with the decryption issuance uses.
// The decryption waits on the bounded work pool; a full queue fails with
// kUnavailable. A wrong password fails with kUnauthorized "incorrect
// password"; a missing or unreadable key file with another kind.
[[nodiscard]] Result<void> CheckRootPassword(std::string_view password);

// ---- Roles and who acts ------------------------------------------------------

// Levels in order: a higher role may do everything a lower one may.
enum class Role { kViewer = 1, kOperator = 2, kAdmin = 3 };
[[nodiscard]] std::string_view RoleName(Role role);
[[nodiscard]] std::optional<Role> ParseRole(std::string_view name);

// Who a request acts as: an account's name, "token:NAME", or
// kRootPasswordUser while no accounts exist.
struct Principal {
  std::string user;
  Role role = Role::kViewer;
  bool viaToken = false;
};
inline constexpr std::string_view kRootPasswordUser = "root-password";
[[nodiscard]] Principal RootPasswordPrincipal();

// ---- Sessions ----------------------------------------------------------------

inline constexpr std::string_view kSessionCookie = "vantro_session";
// Under TLS the cookie carries the "__Host-" prefix: a browser then takes it
// only with Secure, Path=/ and no Domain, so neither a plain-HTTP answer nor a
// sibling host can plant or widen it.
inline constexpr std::string_view kSecureSessionCookie = "__Host-vantro_session";
inline constexpr size_t kMaxSessions = 1024;

// A new session of who; returns its token (256 random bits, hex). When the
// table is full, the session used least recently gives way.
[[nodiscard]] std::string NewSession(const Principal& who);
// Who the token's live session belongs to; a live one counts as used now.
// A session of the root password ends once accounts exist.
[[nodiscard]] std::optional<Principal> CheckSession(std::string_view token);
void EndSession(std::string_view token);
// Ends every session of one account (deleted, demoted, password changed).
void EndSessionsOf(std::string_view user);
// Ends every session: a new root has a new password, and whoever knew only
// the old one must not stay logged in.
void EndAllSessions();
// Idle and absolute lifetimes: 30 minutes and 12 hours, shortened only by the
// test settings VANTRO_TEST_SESSION_IDLE_SECONDS / _MAX_SECONDS.
[[nodiscard]] std::chrono::seconds SessionIdleLimit();
[[nodiscard]] std::chrono::seconds SessionMaxAge();

// ---- Throttling of password attempts -----------------------------------------

inline constexpr int kFreeFailures = 5;
inline constexpr int kMaxWaitSeconds = 60;
inline constexpr size_t kMaxThrottledClients = 4096;

// Seconds the client must still wait before its next password attempt, or
// nullopt when it may try now. Always nullopt with REQUIRE_LOGIN=false.
[[nodiscard]] std::optional<int> ThrottleWait(std::string_view client);
// While a client waits, one attempt every kWaitingCheckSeconds is still
// judged, so that a right password gets in from an address a guesser shares
// (NAT, proxy). True when this attempt may be judged now (and takes the
// turn); also true when the client need not wait.
inline constexpr int kWaitingCheckSeconds = 2;
[[nodiscard]] bool TakeWaitingCheck(std::string_view client);
// Counts a failed attempt (and logs it with the address, never the secret).
void RecordFailure(std::string_view client, std::string_view what);
// A success forgets the client's failures.
void RecordSuccess(std::string_view client);

// ---- Setup code --------------------------------------------------------------

// At start, when the store holds no root and login is required: makes a fresh
// one-time code and prints it on standard output.
void AnnounceSetupCode();
// SETUP_FROM_LOOPBACK (default false): exactly "true" lets clients on this
// machine create the root without the setup code. Off, any local account (or
// every client of a local reverse proxy) would otherwise choose the root
// password before the administrator does.
[[nodiscard]] bool SetupFromLoopback();
// Whether code is the current setup code (constant-time); false when there is
// none.
[[nodiscard]] bool SetupCodeMatches(std::string_view code);
// The code is spent once the root exists.
void ForgetSetupCode();

// ---- Accounts ----------------------------------------------------------------
// Kept in the store (ca::Store accounts); with none, the root password logs in
// as today. Passwords are hashed with scrypt (OpenSSL's KDF) on the work pool.

inline constexpr size_t kMinPasswordLength = 10;
inline constexpr size_t kMaxPasswordLength = 1024;
inline constexpr size_t kMaxAccounts = 1000;
inline constexpr size_t kMaxTokens = 1000;

struct AccountInfo {
  std::string name;
  Role role = Role::kViewer;
  int64_t created = 0, lastLogin = 0;
  bool twoFactor = false;
};

// Whether any account exists (read from the store once, then kept).
[[nodiscard]] bool AccountsExist();
// Names: 1-64 of A-Z a-z 0-9 . _ @ - (they appear in audit lines and URIs).
[[nodiscard]] bool IsAccountName(std::string_view name);
[[nodiscard]] Result<void> CreateAccount(std::string_view name, std::string_view password,
                                         Role role);
[[nodiscard]] Result<std::vector<AccountInfo>> ListAccounts();
// The last admin can be neither deleted nor demoted (kForbidden). Both end the
// account's sessions and tokens at once.
[[nodiscard]] Result<void> DeleteAccount(std::string_view name);
[[nodiscard]] Result<void> SetRole(std::string_view name, Role role);
// Sets a new password and ends the account's other sessions.
[[nodiscard]] Result<void> SetPassword(std::string_view name, std::string_view password);
// kUnauthorized "incorrect password" for a wrong password or unknown name
// (the same work either way, so names cannot be probed by timing).
[[nodiscard]] Result<Principal> CheckAccountPassword(std::string_view name,
                                                     std::string_view password);
// Whether the account has a confirmed second factor.
[[nodiscard]] bool HasSecondFactor(std::string_view name);
// Checks a TOTP code of the account (the step before, now and after), each
// step usable once: kUnauthorized "incorrect code" otherwise.
[[nodiscard]] Result<void> CheckSecondFactor(std::string_view name, std::string_view code);
// Records a login's time.
void NoteLogin(std::string_view name);

// ---- Two-factor login (TOTP, RFC 6238: HMAC-SHA1, 30 s, 6 digits) -------------

// A fresh secret for the account, pending until confirmed; the otpauth:// URI.
[[nodiscard]] Result<std::string> BeginSecondFactor(std::string_view name);
// Turns the pending secret on with one of its codes.
[[nodiscard]] Result<void> ConfirmSecondFactor(std::string_view name, std::string_view code);
[[nodiscard]] Result<void> RemoveSecondFactor(std::string_view name);
// The code of a secret at a time step (exposed for the unit test with the RFC's vectors).
[[nodiscard]] std::string TotpCode(std::string_view secret, int64_t step);
[[nodiscard]] std::string Base32(std::string_view bytes);

// ---- API tokens ---------------------------------------------------------------
// "vt_" and 256 random bits (hex); the store keeps the SHA-256 of the text only.
// A digest without a salt or slow KDF is enough for a secret that cannot be
// guessed, unlike a password.

inline constexpr std::string_view kTokenPrefix = "vt_";
struct TokenInfo {
  std::string name, owner;
  Role role = Role::kViewer;
  int64_t created = 0, expires = 0, lastUsed = 0;
};
// Days 1-3650; the token's text, shown once.
[[nodiscard]] Result<std::string> CreateToken(std::string_view owner, std::string_view name,
                                              Role role, int days);
// Every token, or only owner's when owner is given.
[[nodiscard]] Result<std::vector<TokenInfo>> ListTokens(std::optional<std::string_view> owner);
// kNotFound, or kForbidden when owner is given and the token is another's.
[[nodiscard]] Result<void> DeleteToken(std::string_view name,
                                       std::optional<std::string_view> owner);
// Who a bearer token acts as; nullopt for an unknown or expired one.
[[nodiscard]] std::optional<Principal> CheckToken(std::string_view token);
// Records that a token (a principal's user "token:NAME") was let in; the
// store learns it at most once a minute. A refused request records nothing.
void NoteTokenUse(std::string_view user);

// ---- Clients -----------------------------------------------------------------

// The address part of a "host:port" or "[v6]:port" peer.
[[nodiscard]] std::string ClientAddress(std::string_view remoteAddr);
// Whether the peer connects from this machine (127.0.0.0/8, ::1, or IPv4 in
// IPv6 form). The test setting VANTRO_TEST_REMOTE_CLIENTS=true treats every
// peer as remote, so the setup code's path can be tested on loopback.
[[nodiscard]] bool IsLoopbackClient(std::string_view remoteAddr);

}  // namespace vantro::auth

#pragma once
// auth: who may do what. One secret, the root CA password, makes its holder
// the administrator; a session (a cookie) or Basic credentials carry it.
// State between requests is small, bounded and lives in memory only: a
// restart logs everybody out and forgets failed attempts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// ---- Sessions ----------------------------------------------------------------

inline constexpr std::string_view kSessionCookie = "vantro_session";
// Under TLS the cookie carries the "__Host-" prefix: a browser then takes it
// only with Secure, Path=/ and no Domain, so neither a plain-HTTP answer nor a
// sibling host can plant or widen it.
inline constexpr std::string_view kSecureSessionCookie = "__Host-vantro_session";
inline constexpr size_t kMaxSessions = 1024;

// A new session; returns its token (256 random bits, hex). When the table is
// full, the session used least recently gives way.
[[nodiscard]] std::string NewSession();
// Whether the token names a live session; a live one counts as used now.
[[nodiscard]] bool CheckSession(std::string_view token);
void EndSession(std::string_view token);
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

// ---- Clients -----------------------------------------------------------------

// The address part of a "host:port" or "[v6]:port" peer.
[[nodiscard]] std::string ClientAddress(std::string_view remoteAddr);
// Whether the peer connects from this machine (127.0.0.0/8, ::1, or IPv4 in
// IPv6 form). The test setting VANTRO_TEST_REMOTE_CLIENTS=true treats every
// peer as remote, so the setup code's path can be tested on loopback.
[[nodiscard]] bool IsLoopbackClient(std::string_view remoteAddr);

}  // namespace vantro::auth

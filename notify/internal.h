#pragma once
// Helpers shared by the notify files; not part of the module's surface
// (notify/notify.h).
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace vantro::notify::internal {

// When this process started (Unix seconds): a locked key is told once per
// start.
[[nodiscard]] int64_t ProcessStart();

// The check's clock: the system's, moved by the number of seconds in the file
// VANTRO_TEST_HOOK_NOTIFY_CLOCK_FILE names (a test-only hook, so days can
// pass in a test without waiting for them).
[[nodiscard]] int64_t Now();

// "2026-01-02 03:04:05 UTC".
[[nodiscard]] std::string UtcText(int64_t t);

// Control characters replaced by U+FFFD, so a certificate's subject cannot
// add lines to a mail or a header.
[[nodiscard]] std::string OneLine(std::string_view text);

// The trust anchors for the notice servers' certificates: the system's
// bundle and this CA's root (PEM, concatenated; the root read anew each
// time, as it may be created after the start).
[[nodiscard]] std::string TrustBundle(std::string_view rootPem);

}  // namespace vantro::notify::internal

// ---- libcurl ------------------------------------------------------------------

namespace vantro::notify::internal {

// Bounds of one attempt: a channel that does not answer holds the check (or
// the administrator's test) for at most this long.
inline constexpr long kConnectTimeoutSeconds = 10;
inline constexpr long kAttemptTimeoutSeconds = 20;

// An easy handle set up as every notice request is: the given protocols only
// (no redirect to file:// or anything else), verified TLS against
// TrustBundle, bounded in time, no signals. Fails when libcurl cannot make one.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
[[nodiscard]] Result<CurlPtr> NewCurl(const char* protocols, const std::string& bundle);
// libcurl's words for a failed transfer ("Couldn't connect to server: ...").
[[nodiscard]] Error CurlFailure(CURLcode code, const char* errorBuffer);

}  // namespace vantro::notify::internal

#pragma once
// Helpers shared by the files of server/.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "server/server.h"

namespace vantro::server::internal {

// Host names /api/ answers besides IP literals and "localhost": ALLOWED_HOSTS
// and the DNS names of the TLS certificate. Read once at start.
void LoadAllowedHosts();
// The host of a Host header value, lower case, without port or trailing dot;
// IPv6 literals keep their brackets. nullopt when the value has no usable form.
[[nodiscard]] std::optional<std::string> HostOf(std::string_view hostHeader);
// Whether /api/ may answer a request naming this host (a HostOf result).
[[nodiscard]] bool IsAllowedHost(std::string_view host);
// Whether a state-changing request comes from another site, by its
// Sec-Fetch-Site and Origin headers.
[[nodiscard]] bool IsCrossSite(const http::Request& r);
// The password of "Authorization: Basic …" (any user name); nullopt when the
// header is absent or not Basic credentials.
[[nodiscard]] std::optional<std::string> BasicPassword(const http::Request& r);
// Name and password of "Authorization: Basic …".
[[nodiscard]] std::optional<std::pair<std::string, std::string>> BasicCredentials(
    const http::Request& r);
// The token of "Authorization: Bearer …".
[[nodiscard]] std::optional<std::string> BearerToken(const http::Request& r);
// The answer headers every answer carries.
void AddSafetyHeaders(http::ResponseWriter& w, const http::Request& r);
// The handler run only when the request has the access level.
[[nodiscard]] http::Handler WithAccess(http::Handler handler, Access access, ExtraCredential extra);
// The whole router behind the Host and cross-site checks.
[[nodiscard]] http::Handler Guarded(http::Handler router);

}  // namespace vantro::server::internal

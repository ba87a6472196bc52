#pragma once
// server: the routing table with each route's access level, the guard in
// front of the router, and the listener.
#include <functional>
#include <string>

#include "http/http.h"

namespace vantro::server {

// Who may call a route. A session, Basic credentials or an API token carry
// who asks; while no accounts exist, the root password makes one the admin.
// A higher role may do whatever a lower one may.
enum class Access {
  kPublic,    // anyone (the page's files, the CA certificate, the CRL)
  kViewer,    // role viewer or higher: list, download certificates and chains
  kOperator,  // role operator or higher: issue, sign, renew, revoke, keys
  kAdmin,     // role admin: everything else (the root, ACME, SSH CA, people)
  kSetup,     // GET public; other methods only while no root exists (then loopback
              // or the setup code), admin afterwards
};

// A further way into one route besides a session or the root password, e.g.
// a Bearer token of its own: the request is admitted when it returns true.
using ExtraCredential = std::function<bool(const http::Request&)>;

// Registers one route on the process-wide router with its access level.
void Route(const std::string& pattern, http::Handler handler, Access access,
           ExtraCredential extra = nullptr);

// Registers every route on the process-wide router. Cannot fail.
void Configure();
// The handler of the PLAIN_HTTP_PORT listener: the CA certificate, the CRL and
// the ACME intermediate's CRL, a 308 to https://HOST:httpsPort for everything
// else.
[[nodiscard]] http::Handler PlainHttpHandler(int httpsPort);

// Opens the listener from the settings and serves; a listener failure is a
// fatal logger line (exit status 1). Does not return while serving.
void Run();

}  // namespace vantro::server

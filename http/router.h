#pragma once
// The process-wide routing table. Patterns ending in "/" match their whole
// subtree, other patterns only the identical path; the most specific pattern
// wins whatever the order of registration. Redirects for unclean paths and for
// a subtree root named without its slash are answered by the router itself.
#include <string_view>

#include "http/http.h"

namespace vantro::http {

// Registers a handler; filled once at start-up, before serving begins. A
// second registration of the same pattern replaces the first.
void Handle(std::string_view pattern, Handler handler);

// Dispatches one request through the routing table. Requests that match no
// pattern get a plain-text 404.
void ServeRouted(ResponseWriter& w, Request& r);

// Empties the table (tests only).
void ResetRoutes();

}  // namespace vantro::http

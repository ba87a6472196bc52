#include "http/router.h"
#include "server/internal.h"

namespace vantro::server {

// The access check wraps the handler itself, so a route can never be
// registered without it.
void Route(const std::string& pattern, http::Handler handler, Access access,
           ExtraCredential extra) {
  http::Handle(pattern, internal::WithAccess(std::move(handler), access, std::move(extra)));
}

}  // namespace vantro::server

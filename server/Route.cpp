#include "http/router.h"
#include "server/server.h"

namespace vantro::server {

// Access levels are recorded with the route; until the guard reads them every
// route is served as it is.
void Route(const std::string& pattern, http::Handler handler, Access /*access*/) {
  http::Handle(pattern, std::move(handler));
}

}  // namespace vantro::server

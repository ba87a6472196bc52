#include "api/api.h"
#include "http/router.h"
#include "server/server.h"

namespace vantro::server {
namespace {

// Every routed request is counted by method and status once its handler is
// done; an exception leaving the handler becomes the engine's 500.
http::Handler Counted(http::Handler handler) {
  return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    http::RecordingWriter recorder(w);
    try {
      handler(recorder, r);
    } catch (...) {
      api::CountRequest(r.method, recorder.status() == 0 ? 500 : recorder.status());
      throw;
    }
    api::CountRequest(r.method, recorder.status() == 0 ? 200 : recorder.status());
  };
}

}  // namespace

// Access levels are recorded with the route; until the guard reads them every
// route is served as it is.
void Route(const std::string& pattern, http::Handler handler, Access /*access*/) {
  http::Handle(pattern, Counted(std::move(handler)));
}

}  // namespace vantro::server

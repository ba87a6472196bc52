#include "api/api.h"
#include "http/router.h"
#include "server/internal.h"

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

// The access check wraps the handler itself, so a route can never be
// registered without it; refusals are counted like any other answer.
void Route(const std::string& pattern, http::Handler handler, Access access,
           ExtraCredential extra) {
  http::Handle(pattern,
               Counted(internal::WithAccess(std::move(handler), access, std::move(extra))));
}

}  // namespace vantro::server

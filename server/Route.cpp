#include "api/api.h"
#include "http/router.h"
#include "server/internal.h"

namespace vantro::server {
namespace {

// Counts the answer the moment its status is settled, before any byte of it
// leaves: a client that has read one answer and scrapes next must find it
// counted, whichever thread serves the scrape.
class CountingWriter final : public http::RecordingWriter {
 public:
  CountingWriter(http::ResponseWriter& inner, const std::string& method)
      : RecordingWriter(inner), method_(method) {}
  void WriteHeader(int status) override {
    if (this->status() == 0) api::CountRequest(method_, status);
    RecordingWriter::WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status() == 0) api::CountRequest(method_, 200);
    RecordingWriter::Write(data);
  }
  // A handler that sent nothing: the engine answers 200 for a normal return
  // and 500 for an exception.
  void Finish(bool failed) {
    if (status() == 0) api::CountRequest(method_, failed ? 500 : 200);
  }

 private:
  const std::string& method_;
};

// Every routed request is counted once by method and status; an exception
// leaving the handler becomes the engine's 500.
http::Handler Counted(http::Handler handler) {
  return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    CountingWriter counter(w, r.method);
    try {
      handler(counter, r);
    } catch (...) {
      counter.Finish(true);
      throw;
    }
    counter.Finish(false);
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

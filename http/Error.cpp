/*
 * Sends a plain-text error answer; the header changes come first because WriteHeader freezes them,
 * and a Content-Length meant for another body is dropped.
 */
#include "http/http.h"

namespace vantro::http {

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

}  // namespace vantro::http

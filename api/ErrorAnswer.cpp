// The one place where a failure's kind becomes an HTTP status.
#include "api/api.h"

namespace vantro::api {

int StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidInput: return 400;
    case ErrorKind::kUnauthorized: return 401;
    case ErrorKind::kForbidden: return 403;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kAlreadyExists: return 409;
    case ErrorKind::kTooLarge: return 413;
    case ErrorKind::kTooManyRequests: return 429;
    case ErrorKind::kUnavailable: return 503;
    case ErrorKind::kWrongPassword: return 403;
    case ErrorKind::kInternal: return 500;
  }
  return 500;
}

void ErrorAnswer(http::ResponseWriter& w, const Error& error) {
  // Busy now, free soon: the work pool's queue drains within a second or so.
  if (error.kind() == ErrorKind::kUnavailable) w.Header().Set("Retry-After", "1");
  http::Error(w, error.text(), StatusOf(error.kind()));
}

void BodyErrorAnswer(http::ResponseWriter& w, const Error& error, std::string_view text) {
  if (error.kind() == ErrorKind::kTooLarge || error.kind() == ErrorKind::kUnavailable) {
    return ErrorAnswer(w, error);
  }
  http::Error(w, text, 400);
}

}  // namespace vantro::api

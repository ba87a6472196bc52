#pragma once
// Every operation returns its value or a failure; nothing is thrown across
// module boundaries. A failure is the text the client sees, verbatim, plus the
// kind of failure it is, from which api/ picks the HTTP status in one place.
#include <expected>
#include <string>
#include <utility>

namespace vantro {

enum class ErrorKind {
  kInternal,         // the server or its store failed (the default)
  kInvalidInput,     // the request itself is wrong
  kNotFound,         // what the request names does not exist
  kAlreadyExists,    // what the request would create is there already
  kUnauthorized,     // no valid credentials
  kForbidden,        // credentials or origin not good enough for this
  kTooLarge,         // the request is larger than accepted
  kTooManyRequests,  // throttled; try again later
  kUnavailable,      // busy or not ready; try again later
};

// The text is the error itself: it derives from std::string so that the many
// places which pass a failure text on, prefix it or compare it keep working,
// while the kind travels with it.
class Error : public std::string {
 public:
  Error(std::string text, ErrorKind kind = ErrorKind::kInternal)  // NOLINT: implicit on purpose
      : std::string(std::move(text)), kind_(kind) {}
  Error(const char* text, ErrorKind kind = ErrorKind::kInternal)  // NOLINT
      : std::string(text), kind_(kind) {}

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return *this; }

 private:
  ErrorKind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

// A failure of the given kind; kInternal when none is named. Passing an Error
// on keeps its kind.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace vantro

#pragma once
// Every operation returns its value or a failure; nothing is thrown across
// module boundaries. A failure is the text the client sees, verbatim, plus the
// kind of failure it is, from which api/ picks the HTTP status in one place.
#include <expected>
#include <string>
#include <string_view>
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
  kWrongPassword,    // a password decrypted nothing (the root key, a wrapped secret);
                     // callers that answer it pick the status (login: 401)
};

// The text is the error itself: it derives from std::string so that the many
// places which pass a failure text on or prefix it keep working, while the
// kind travels with it. Code branches on kind() and errnum(), never on the
// text.
class Error : public std::string {
 public:
  Error(std::string text, ErrorKind kind = ErrorKind::kInternal)  // NOLINT: implicit on purpose
      : std::string(std::move(text)), kind_(kind) {}
  Error(const char* text, ErrorKind kind = ErrorKind::kInternal)  // NOLINT
      : std::string(text), kind_(kind) {}
  // A failed operating-system call: the errno travels with the text.
  Error(std::string text, ErrorKind kind, int errnum)
      : std::string(std::move(text)), kind_(kind), errnum_(errnum) {}

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return *this; }
  // The errno of the failed system call, 0 when the failure was not one.
  [[nodiscard]] int errnum() const { return errnum_; }
  // The same failure with text before it; kind and errno stay.
  [[nodiscard]] Error Prefixed(std::string_view prefix) const {
    return Error(std::string(prefix) + text(), kind_, errnum_);
  }

 private:
  ErrorKind kind_;
  int errnum_ = 0;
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

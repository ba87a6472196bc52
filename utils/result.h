#pragma once
// Every operation returns its value or a failure text; nothing is thrown across
// module boundaries. The failure texts reach clients verbatim, so they are
// plain strings rather than error codes.
#include <expected>
#include <string>

namespace vantro {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> Fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace vantro

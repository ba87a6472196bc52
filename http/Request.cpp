/*
 * Decodes the path and query values on demand from the raw request text.
 */
#include "http/http.h"
#include "http/path.h"

namespace vantro::http {

std::string Request::DecodedPath() const { return PercentDecode(path); }

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Pairs are split before decoding, so an escaped & stays in its value: a=1%262 gives 1&2. The
    // first matching key wins, and a key without = yields an empty string, not nullopt.
    if (PercentDecode(key, true) == name) return PercentDecode(value, true);
  }
  return std::nullopt;
}

}  // namespace vantro::http

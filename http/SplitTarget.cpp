#include "http/engine.h"

namespace vantro::http::engine {
// Splits the request target into path and query. The asterisk form and the
// authority form of CONNECT carry no path.
bool SplitTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path.assign(1, '*');
    return true;
  }
  if (r.method == "CONNECT" && !t.starts_with("/")) {
    r.path.clear();
    return !t.empty();
  }
  if (!t.starts_with("/")) {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    t.remove_prefix(scheme + 3);
    size_t pathStart = t.find_first_of("/?");
    t = pathStart == std::string_view::npos ? std::string_view() : t.substr(pathStart);
  }
  size_t q = t.find('?');
  r.path.assign(t.substr(0, q));
  r.hasQuery = q != std::string_view::npos;
  if (r.hasQuery) r.rawQuery.assign(t.substr(q + 1));
  return true;
}

}  // namespace vantro::http::engine

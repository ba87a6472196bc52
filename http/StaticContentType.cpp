#include <array>
#include <utility>

#include "http/sniff.h"
#include "http/static.h"

namespace vantro::http {
namespace {

// Types for the extensions the page uses; everything else is sniffed rather
// than looked up in the host's MIME database, so answers do not depend on the
// machine the server runs on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
}};

}  // namespace

std::string StaticContentType(std::string_view name, std::string_view content) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view extension = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (EqualsNoCase(extension, known)) return std::string(type);
    }
  }
  return SniffContentType(content.substr(0, 512));
}

}  // namespace vantro::http

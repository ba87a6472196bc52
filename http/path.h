#pragma once
// Path helpers shared by the router, the frontend handler and the download
// endpoint.
#include <string>
#include <string_view>

namespace vantro::http {

// Lexical cleaning: runs of "/" collapse, "." elements go, ".." removes the
// element before it (and is dropped at the start of a rooted path), a trailing
// "/" goes unless the result is "/", and an empty result is ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// As CleanPath, but "" becomes "/", a leading "/" is added when missing, and a
// trailing "/" of the input is kept (unless the result is "/").
[[nodiscard]] std::string CleanPathKeepSlash(std::string_view path);

// Decodes %XX escapes; an invalid escape is kept as it is. With plusAsSpace
// (query strings) "+" becomes a space.
[[nodiscard]] std::string PercentDecode(std::string_view text, bool plusAsSpace = false);

}  // namespace vantro::http

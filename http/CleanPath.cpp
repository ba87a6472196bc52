#include <string>

#include "http/path.h"

namespace vantro::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // dotdot: the length of out below which ".." may not remove elements.
  size_t dotdot = out.size();
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
      continue;
    }
    if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
      continue;
    }
    if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps leading "..": there is nothing to remove.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
    while (r < n && path[r] != '/') out += path[r++];
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanPathKeepSlash(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string cleaned = CleanPath(path);
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

}  // namespace vantro::http

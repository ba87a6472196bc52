#include "http/path.h"
#include "http/static.h"

namespace vantro::http {
namespace {

// A relative redirect keeps the request's query, so a page reached through a
// redirect still sees the parameters it was asked with.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

}  // namespace

void StaticFileServer::Serve(ResponseWriter& w, const Request& r, std::string_view path) const {
  // The index page has one address, its directory's.
  if (path.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string cleaned = CleanPath(path);
  std::optional<FileInfo> entry = fs_.Stat(cleaned);
  if (!entry) {
    Error(w, "404 page not found", 404);
    return;
  }
  if (!entry->isDir) {
    ServeContent(w, r, entry->name, entry->content);
    return;
  }
  // Relative references in a directory's page resolve against the directory
  // only when its address ends in "/".
  if (!path.ends_with('/')) {
    LocalRedirect(w, r, std::string(LastElement(path)) + "/");
    return;
  }
  std::optional<FileInfo> index = fs_.Stat(Join(cleaned, "index.html"));
  if (!index || index->isDir) {
    Error(w, "404 page not found", 404);
    return;
  }
  ServeContent(w, r, index->name, index->content);
}

}  // namespace vantro::http

/*
 * Serves the embedded frontend files from a map in memory. The constructor enters the root, the
 * files and their parent directories; after that Stat only looks up, and Frontend hands out one
 * shared tree.
 */
#include <map>

#include "api/FrontendFiles.h"
#include "api/api.h"

namespace vantro::api {
namespace {

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The embedded files, with every directory on their paths, keyed by path
// without a leading "/"; the root is "".
class EmbeddedTree : public http::FileSystem {
 public:
  EmbeddedTree() {
    entries_.emplace("", http::FileInfo{".", true, {}});
    for (const EmbeddedFile& file : EmbeddedFrontendFiles()) {
      std::string_view content(file.data, *file.size);
      entries_.emplace(std::string(file.path),
                       http::FileInfo{std::string(LastElement(file.path)), false, content});
      // For "a/b/c.js" this adds "a" and "a/b". emplace leaves an existing key alone, so a
      // directory shared by several files is entered once.
      for (size_t slash = file.path.find('/'); slash != std::string_view::npos;
           slash = file.path.find('/', slash + 1)) {
        std::string_view dir = file.path.substr(0, slash);
        entries_.emplace(std::string(dir), http::FileInfo{std::string(LastElement(dir)), true, {}});
      }
    }
  }

  std::optional<http::FileInfo> Stat(std::string_view path) const override {
    // "/" becomes "", the root's key.
    if (path.starts_with('/')) path.remove_prefix(1);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, http::FileInfo, std::less<>> entries_;
};

}  // namespace

const http::FileSystem& Frontend() {
  // Built on the first call, and only once even when threads race for it.
  static const EmbeddedTree tree;
  return tree;
}

}  // namespace vantro::api

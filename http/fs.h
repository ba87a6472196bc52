#pragma once
// A read-only file tree that the static file server serves from.
#include <optional>
#include <string>
#include <string_view>

namespace vantro::http {

struct FileInfo {
  std::string name;          // last path element
  bool isDir = false;
  std::string_view content;  // a file's bytes (empty for directories)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Looks an entry up by a slash-separated path; a leading "/" is ignored and
  // "/" names the root.
  [[nodiscard]] virtual std::optional<FileInfo> Stat(std::string_view path) const = 0;
};

}  // namespace vantro::http

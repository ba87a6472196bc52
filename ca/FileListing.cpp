/*
 * Collects the names of the real subdirectories in a store that pass IsCertificateEntryName and
 * returns them in byte order; a read error fails the whole call, so no partial list is returned.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "ca/internal.h"
#include "utils/utils.h"

namespace vantro::ca::internal {

using utils::FileErrorText;
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Symbolic links are not directories here: whoever lists stays inside the store.
Result<std::vector<std::string>> ListEntries(const std::string& store) {
  std::unique_ptr<DIR, DirClose> dir(::opendir(store.c_str()));
  if (!dir) return Fail(FileErrorText("open", store, errno));
  std::vector<std::string> names;
  for (;;) {
    // A null from readdir means either the end or an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(FileErrorText("readdir", store, errno));
      break;
    }
    std::string name = e->d_name;
    if (!utils::IsCertificateEntryName(name)) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type; lstat then decides, and an entry whose lstat fails is left
    // out.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((store + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  return names;
}

}  // namespace vantro::ca::internal

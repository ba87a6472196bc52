/*
 * Turns the configured certificate directory into paths, judges single path components, and
 * creates or removes directories. StorePath goes through StoreDir and CheckExistsOrCreateDir
 * through StorePath, so an empty setting ends all three before the file system is touched.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::utils {

Result<std::string> StoreDir() {
  const std::string& value = config::Current().certsPath;
  if (value.empty()) return Fail("certificate store not configured: CERTS_PATH is empty");
  return value;
}

Result<std::string> StorePath(std::string_view rest) {
  auto dir = StoreDir();
  if (!dir) return dir;
  std::string path = std::move(*dir);
  path += '/';
  path += rest;
  return path;
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short once c_str() reaches a system call: "a\0b" would act on "a".
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsCertificateEntryName(std::string_view name) {
  return IsValidName(name) && name != "root" && name != ".git";
}

Result<void> CheckExistsOrCreateDir(std::string_view dnsname) {
  auto path = StorePath(dnsname);
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    log::Println({"certificate already exists"});
    return Fail("certificate already exists");
  }
  // Only ENOENT shows that the name is free; after another errno, such as EACCES, nothing is
  // created.
  if (errno != ENOENT) {
    log::Println({"error checking certificate directory:", FileErrorText("stat", *path, errno)});
    return Fail("error checking certificate directory");
  }
  // mkdir makes just the last component, so a missing store directory fails here.
  if (::mkdir(path->c_str(), 0755) != 0) {
    log::Println({"error creating directory:", FileErrorText("mkdir", *path, errno)});
    return Fail("error creating directory");
  }
  return {};
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure in ec instead of throwing; a path that does not exist
  // counts as removed.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(FileErrorText("remove", path, ec.value()));
  return {};
}

}  // namespace vantro::utils

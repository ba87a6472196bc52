// The file store's ACME records: one JSON file per record, in a folder per
// kind under root/acme/ (0700: accounts' keys and binding secrets are there).
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/utils.h"

namespace vantro::ca::internal {
namespace {

std::string_view Folder(AcmeRecordKind kind) {
  switch (kind) {
    case AcmeRecordKind::kAccount:
      return "accounts";
    case AcmeRecordKind::kOrder:
      return "orders";
    case AcmeRecordKind::kEabKey:
      return "eab";
  }
  return "";
}

// Ids become file names: the alphabet keeps them from naming anything else.
bool IsRecordId(std::string_view id) {
  // The cap of 64 keeps the file name, with its ".json", at 69 bytes or less; an empty id would
  // otherwise name a bare ".json".
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Neither '.' nor '/' passes, so "../x" and "a.b" are refused while "aZ-9_" is accepted.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string FolderPath(const std::string& store, AcmeRecordKind kind) {
  return store + "/" + std::string(kAcmeDir) + "/" + std::string(Folder(kind));
}

// Read, write and remove all get their path here, so an id is checked before any of them touches
// the disk.
Result<std::string> FileOf(const std::string& store, AcmeRecordKind kind, std::string_view id) {
  if (!IsRecordId(id)) return Fail("not a record id", ErrorKind::kInvalidInput);
  return FolderPath(store, kind) + "/" + std::string(id) + ".json";
}

}  // namespace

Result<std::string> ReadAcmeRecordFile(const std::string& store, AcmeRecordKind kind,
                                       std::string_view id) {
  auto path = FileOf(store, kind, id);
  if (!path) return Fail(path.error());
  return utils::ReadWholeFile(*path);
}

Result<void> WriteAcmeRecordFile(const std::string& store, AcmeRecordKind kind, std::string_view id,
                                 std::string_view text) {
  auto path = FileOf(store, kind, id);
  if (!path) return Fail(path.error());
  // The folder has to exist before the file is written into it, so it is ensured on each write,
  // and a failure there leaves the record as it was.
  if (auto dir = EnsureAcmeRecordDir(Folder(kind)); !dir) return Fail(dir.error());
  return utils::WriteFileAtomically(*path, text, 0600, false);
}

Result<void> RemoveAcmeRecordFile(const std::string& store, AcmeRecordKind kind,
                                  std::string_view id) {
  auto path = FileOf(store, kind, id);
  if (!path) return Fail(path.error());
  // A record that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Fail(utils::FileErrorText("unlink", *path, errno));
  }
  return {};
}

// Ids come back in directory order, unsorted. A folder that cannot be opened, such as one not yet
// made by a first write, gives an empty list.
std::vector<std::string> ListAcmeRecordFiles(const std::string& store, AcmeRecordKind kind) {
  std::vector<std::string> ids;
  DIR* d = ::opendir(FolderPath(store, kind).c_str());
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    // Dropping the 5 characters of ".json" turns "ab12.json" into "ab12"; a file named just
    // ".json" leaves an empty id, which IsRecordId refuses.
    name.remove_suffix(5);
    if (IsRecordId(name)) ids.emplace_back(name);
  }
  ::closedir(d);
  return ids;
}

}  // namespace vantro::ca::internal

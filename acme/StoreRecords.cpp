// Where acme's own records live in the store: one JSON file per account,
// order (with its authorizations) and external account binding key, in a
// folder per kind under root/acme/. This file is the only code that spells
// those paths, so the records can move to another store in one place.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "acme/internal.h"
#include "utils/utils.h"

namespace vantro::acme::internal {
namespace {

std::string_view Folder(RecordKind kind) {
  switch (kind) {
    case RecordKind::kAccount:
      return "accounts";
    case RecordKind::kOrder:
      return "orders";
    case RecordKind::kEabKey:
      return "eab";
  }
  return "";
}

Result<std::string> FileOf(RecordKind kind, std::string_view id) {
  if (!IsIdText(id)) return Fail("not a record id", ErrorKind::kInvalidInput);
  return AcmePath(std::string(Folder(kind)) + "/" + std::string(id) + ".json");
}

}  // namespace

Result<std::string> ReadRecord(RecordKind kind, std::string_view id) {
  auto path = FileOf(kind, id);
  if (!path) return Fail(path.error());
  return utils::ReadWholeFile(*path);
}

Result<void> WriteRecord(RecordKind kind, std::string_view id, std::string_view text) {
  auto path = FileOf(kind, id);
  if (!path) return Fail(path.error());
  if (auto dir = EnsureAcmeDir(Folder(kind)); !dir) return Fail(dir.error());
  return utils::WriteFileAtomically(*path, text, 0600, false);
}

Result<void> RemoveRecord(RecordKind kind, std::string_view id) {
  auto path = FileOf(kind, id);
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Fail(utils::FileErrorText("unlink", *path, errno));
  }
  return {};
}

std::vector<std::string> ListRecords(RecordKind kind) {
  std::vector<std::string> ids;
  auto dir = AcmePath(Folder(kind));
  if (!dir) return ids;
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    name.remove_suffix(5);
    if (IsIdText(name)) ids.emplace_back(name);
  }
  ::closedir(d);
  return ids;
}

}  // namespace vantro::acme::internal

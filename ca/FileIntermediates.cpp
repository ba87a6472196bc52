// The issuing hierarchy in the file store:
//
//   STORE/root/issuing/            0700
//   STORE/root/issuing/current     the current intermediate's id (absent: the root signs)
//   STORE/root/issuing/ID/cert.pem its certificate
//   STORE/root/issuing/ID/key.pem  its key, PKCS #8 encrypted under the key password (0600)
//   STORE/root/issuing/ID/key.pass that password wrapped under the root password (0600)
//   STORE/root/issuing/ID/crl.der  its CRL
//
// A record's certificate is written last: a directory without cert.pem is a
// creation that did not finish, and the listing skips it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ca/internal.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::ca::internal {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// With no argument this is the issuing directory itself; "current" or "ID/cert.pem" gives a path
// below it.
Result<std::string> IssuingPath(std::string_view rest = {}) {
  std::string p(kIssuingDir);
  if (!rest.empty()) {
    p += '/';
    p += rest;
  }
  return utils::StorePath(p);
}

// Makes one level only, so the parent must exist; a directory already there is fine.
Result<void> MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(utils::FileError("mkdir", path, errno));
  }
  return {};
}

}  // namespace

// Lower-case hex, 1 to 64 digits. This also keeps ids apart from the file "current" in the same
// directory, since 'u', 'r', 'n' and 't' are not hex digits.
bool IsIntermediateId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Only the id is checked; the file part is joined as given, so callers should pass fixed names.
Result<std::string> IntermediateFile(std::string_view id, std::string_view file) {
  if (!IsIntermediateId(id)) return Fail("no such intermediate", ErrorKind::kNotFound);
  return IssuingPath(std::string(id) + "/" + std::string(file));
}

Result<std::vector<std::string>> FileListIntermediates() {
  auto dir = IssuingPath();
  if (!dir) return Fail(dir.error());
  std::vector<std::string> ids;
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return ids;
    return Fail(utils::FileError("open", *dir, errno));
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (IsIntermediateId(name) && Exists(*dir + "/" + name + "/cert.pem")) ids.push_back(name);
  }
  ::closedir(d);
  // Directory order is arbitrary; sorting makes the result stable, by id and not by age.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<IntermediateRecord> FileReadIntermediate(std::string_view id) {
  IntermediateRecord record;
  record.id = std::string(id);
  // Each file name is paired with the field its text goes into. If one of the three is missing,
  // the whole intermediate is reported as not found, never a partly filled record.
  for (auto [file, into] : {std::pair{"cert.pem", &record.cert}, std::pair{"key.pem", &record.key},
                            std::pair{"key.pass", &record.wrapped}}) {
    auto path = IntermediateFile(id, file);
    if (!path) return Fail(path.error());
    auto text = utils::ReadWholeFile(*path);
    if (!text) {
      if (text.error().errnum() == ENOENT)
        return Fail("no such intermediate", ErrorKind::kNotFound);
      return Fail(text.error());
    }
    *into = std::move(*text);
  }
  return record;
}

Result<void> FileAddIntermediate(const IntermediateRecord& record) {
  auto root = utils::StorePath(kRootDir);
  if (!root) return Fail(root.error());
  if (!Exists(*root)) return Fail("no root CA has been created yet", ErrorKind::kNotFound);
  auto dir = IssuingPath();
  if (!dir) return Fail(dir.error());
  if (auto made = MakeDir(*dir); !made) return made;
  auto own = IntermediateFile(record.id, "");
  if (!own) return Fail(own.error());
  own->pop_back();  // the trailing "/"
  // Unlike MakeDir, an existing directory is an error here. The mkdir thus claims the id, and the
  // cleanup below can only delete a directory this call made.
  if (::mkdir(own->c_str(), 0700) != 0) {
    if (errno == EEXIST) return Fail("intermediate already exists", ErrorKind::kAlreadyExists);
    return Fail(utils::FileError("mkdir", *own, errno));
  }
  const std::pair<const char*, const std::string*> files[] = {
      {"key.pem", &record.key}, {"key.pass", &record.wrapped}, {"cert.pem", &record.cert}};
  // The array's order matters: cert.pem comes last because FileListIntermediates takes its
  // presence as the sign of a finished record.
  for (const auto& [name, content] : files) {
    const bool secret = std::string_view(name) != "cert.pem";
    auto written =
        utils::WriteFileAtomically(*own + "/" + name, *content, secret ? 0600 : 0666, !secret);
    if (!written) {
      // A failed cleanup is only logged, so that the caller still gets the write error that caused
      // it.
      if (auto removed = utils::RemoveAll(*own); !removed) {
        log::Printf("error removing incomplete intermediate: " + removed.error());
      }
      return written;
    }
  }
  return {};
}

// Yields the id, or an empty optional when the file is absent or blank; text that is not an id is
// an error, so damage is not mistaken for "no intermediate".
Result<std::optional<std::string>> FileReadCurrentIntermediate() {
  auto path = IssuingPath("current");
  if (!path) return Fail(path.error());
  auto text = utils::ReadWholeFile(*path);
  if (!text) {
    if (text.error().errnum() == ENOENT || text.error().errnum() == ENOTDIR) {
      return std::optional<std::string>();
    }
    return Fail(text.error());
  }
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (text->empty()) return std::optional<std::string>();
  if (!IsIntermediateId(*text)) return Fail(*path + " is damaged");
  return std::optional<std::string>(std::move(*text));
}

Result<void> FileSetCurrentIntermediate(std::string_view id) {
  auto dir = IssuingPath();
  if (!dir) return Fail(dir.error());
  if (auto made = MakeDir(*dir); !made) return made;
  if (!id.empty() && !IsIntermediateId(id))
    return Fail("no such intermediate", ErrorKind::kNotFound);
  // An empty id leaves just a newline in the file, which FileReadCurrentIntermediate trims and
  // reads as no current intermediate.
  return utils::WriteFileAtomically(*dir + "/current", std::string(id) + "\n", 0666, true);
}

Result<void> FileReplaceIntermediateWrapped(std::string_view id, std::string_view wrapped) {
  auto path = IntermediateFile(id, "key.pass");
  if (!path) return Fail(path.error());
  // The atomic write would create a missing file, leaving a key.pass without its key, so an
  // unknown id is refused first. The key and certificate are not touched.
  if (!Exists(*path)) return Fail("no such intermediate", ErrorKind::kNotFound);
  return utils::WriteFileAtomically(*path, wrapped, 0600, false);
}

Result<void> FileRemoveRootKey() {
  auto path = utils::StorePath(kRootKey);
  auto dir = utils::StorePath(kRootDir);
  // Both paths are resolved before the unlink, so a failure here leaves the key in place.
  if (!path) return Fail(path.error());
  if (!dir) return Fail(dir.error());
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return Fail("the root key is not in the store", ErrorKind::kNotFound);
    return Fail(utils::FileError("remove", *path, errno));
  }
  // The removal is only done once the directory entry is on disk: a power
  // cut must not bring the key back.
  utils::Fd d(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An error here comes after the unlink: the key's name is already gone, though not confirmed on
  // disk, and a second call would then report kNotFound.
  if (d.fd < 0 || ::fsync(d.fd) != 0) return Fail(utils::FileError("sync", *dir, errno));
  return {};
}

}  // namespace vantro::ca::internal

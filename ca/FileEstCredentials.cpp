// EST enrollment credentials in the file store: one JSON file per credential,
// STORE/root/est/USERNAME.json (0600: it holds the password's digest), written
// atomically. The uses are counted down under one lock, so two enrollments
// racing for the last use cannot both have it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <mutex>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/utils.h"

namespace vantro::ca::internal {
namespace {

// Guards every read-modify-write of the records (the process is the store's
// only writer).
std::mutex& Lock() {
  // The mutex is not recursive: the File... functions take it once and then call ReadLocked and
  // WriteLocked, which must not lock again. For the same reason those functions must not call one
  // another.
  static std::mutex mu;
  return mu;
}

// An ill-formed username and a missing record give this same error, so a caller cannot tell them
// apart.
Error Unknown() { return Error("unknown enrollment credential", ErrorKind::kNotFound); }

// The only names that become file names: what CreateEstCredential draws.
bool IsUsername(std::string_view name) {
  // The length is 4 characters of prefix plus 16 lower-case hex digits, as in
  // "est-0123456789abcdef". With no '.' or '/' possible, the name cannot lead out of the
  // directory.
  if (name.size() != 20 || !name.starts_with("est-")) return false;
  return std::all_of(name.begin() + 4, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> Dir() { return utils::StorePath(kEstDir); }

Result<std::string> FileOf(std::string_view username) {
  if (!IsUsername(username)) return Fail(Unknown());
  return utils::StorePath(std::string(kEstDir) + "/" + std::string(username) + ".json");
}

}  // namespace

// DecodeEstCredential requires each of these keys with the same JSON type, so a field added,
// renamed or retyped here has to change there too, and records already on disk without it would be
// refused.
std::string EncodeEstCredential(const EstCredential& c) {
  boost::json::array names;
  for (const auto& n : c.names) names.emplace_back(n);
  boost::json::object o{{"username", c.username}, {"label", c.label},  {"names", std::move(names)},
                        {"profile", c.profile},   {"uses", c.uses},    {"created", c.created},
                        {"salt", c.salt},         {"digest", c.digest}};
  return boost::json::serialize(o) + "\n";
}

// Turns a record's text back into a credential, refusing it whole if anything is missing or of the
// wrong type. The path serves only for the error message; the username is the one the file was
// looked up by.
Result<EstCredential> DecodeEstCredential(std::string_view text, std::string_view username,
                                          const std::string& path) {
  const Error broken("enrollment credential record " + path + " is malformed");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return Fail(broken);
  const auto& o = v.get_object();
  EstCredential c;
  auto str = [&](std::string_view key, std::string* out) {
    const auto* f = o.if_contains(key);
    if (f == nullptr || !f->is_string()) return false;
    *out = f->get_string();
    return true;
  };
  auto num = [&](std::string_view key, int64_t* out) {
    const auto* f = o.if_contains(key);
    // Boost.JSON parses an integer that fits as int64, so 5 is taken while 5.0 (a double) or a
    // number above the int64 range is refused.
    if (f == nullptr || !f->is_int64()) return false;
    *out = f->get_int64();
    return true;
  };
  if (!str("username", &c.username) || !str("label", &c.label) || !str("profile", &c.profile) ||
      !str("salt", &c.salt) || !str("digest", &c.digest) || !num("uses", &c.uses) ||
      !num("created", &c.created)) {
    return Fail(broken);
  }
  const auto* names = o.if_contains("names");
  if (names == nullptr || !names->is_array()) return Fail(broken);
  for (const auto& n : names->get_array()) {
    if (!n.is_string()) return Fail(broken);
    c.names.emplace_back(n.get_string());
  }
  // A record copied or damaged under another file's name would have its
  // uses written back over that other credential.
  if (c.username != username || c.uses < 0 || c.uses > kMaxEstUses) return Fail(broken);
  return c;
}

namespace {

// The caller holds Lock(), and keeps holding it through WriteLocked when it means to change what
// it read.
Result<EstCredential> ReadLocked(std::string_view username) {
  auto path = FileOf(username);
  if (!path) return Fail(path.error());
  struct stat st {};
  // Only a missing file or directory becomes "unknown"; another stat failure falls through to the
  // read, which reports the real error.
  if (::stat(path->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return Fail(Unknown());
  }
  auto text = utils::ReadWholeFile(*path);
  if (!text) return Fail(text.error());
  return DecodeEstCredential(*text, username, *path);
}

// The caller holds Lock(). The file is chosen by the credential's own username, and an existing
// record is replaced.
Result<void> WriteLocked(const EstCredential& c) {
  auto path = FileOf(c.username);
  if (!path) return Fail(path.error());
  return utils::WriteFileAtomically(*path, EncodeEstCredential(c), 0600, false);
}

}  // namespace

Result<void> FileAddEstCredential(const EstCredential& credential) {
  std::lock_guard lock(Lock());
  auto root = utils::StorePath(kRootDir);
  if (!root) return Fail(root.error());
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0) return Fail("no root CA", ErrorKind::kNotFound);
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  // The directory is made with the first credential; for later ones EEXIST is the normal answer.
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(utils::FileError("mkdir", *dir, errno));
  }
  auto path = FileOf(credential.username);
  if (!path) return Fail(path.error());
  // WriteLocked would silently replace a record of the same name, so it is looked for first; the
  // lock held since the top keeps another thread from adding it between the check and the write.
  if (::stat(path->c_str(), &st) == 0) {
    return Fail("enrollment credential already exists", ErrorKind::kAlreadyExists);
  }
  return WriteLocked(credential);
}

Result<std::vector<EstCredential>> FileListEstCredentials() {
  std::lock_guard lock(Lock());
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  std::vector<EstCredential> out;
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Fail(utils::FileError("open", *dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Other entries in the directory are skipped. The names are gathered first and the records
    // read after the directory is closed.
    if (n.ends_with(".json") && IsUsername(n.substr(0, n.size() - 5))) {
      names.emplace_back(n.substr(0, n.size() - 5));
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // One record that cannot be read or decoded fails the whole listing rather than being left out.
  for (const auto& n : names) {
    auto c = ReadLocked(n);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<EstCredential> FileReadEstCredential(std::string_view username) {
  std::lock_guard lock(Lock());
  return ReadLocked(username);
}

// Returns the record as it was before the use was taken. With uses at 1, the file is written with
// 0 and the caller gets 1; the next call reads 0 and is refused with kForbidden.
Result<EstCredential> FileTakeEstCredentialUse(std::string_view username) {
  std::lock_guard lock(Lock());
  auto c = ReadLocked(username);
  if (!c) return Fail(c.error());
  if (c->uses <= 0) return Fail("the enrollment credential is used up", ErrorKind::kForbidden);
  EstCredential after = *c;
  --after.uses;
  // The lowered count must be on file before the caller is told it has a use, so a failed write
  // grants nothing.
  if (auto written = WriteLocked(after); !written) return Fail(written.error());
  return c;
}

// Gives back a use taken by FileTakeEstCredentialUse. The count is read afresh instead of restored
// from the caller's copy, so uses taken meanwhile still count: 3 taken to 2, by another to 1, then
// returned gives 2. A credential removed in between is not recreated.
Result<void> FileReturnEstCredentialUse(std::string_view username) {
  std::lock_guard lock(Lock());
  auto c = ReadLocked(username);
  if (!c) return Fail(c.error());
  ++c->uses;
  return WriteLocked(*c);
}

Result<void> FileRemoveEstCredential(std::string_view username) {
  std::lock_guard lock(Lock());
  auto path = FileOf(username);
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(Unknown());
    return Fail(utils::FileError("remove", *path, errno));
  }
  return {};
}

}  // namespace vantro::ca::internal

// /api/certs/download/...: a certificate with its key as one zip archive.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "api/api.h"
#include "http/path.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The text as an HTTP quoted-string. A valid certificate name may still hold
// quotes, backslashes or control characters (it is the first DNS name as sent);
// escaped or replaced, they can neither end the parameter early nor split the
// header.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += '_';
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The directory's identity: a renewal exchanges the whole directory, so an
// unchanged inode around the two reads means both came from one pair.
ino_t DirectoryInode(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The bundle, read again if a renewal swapped the pair while it was read (a
// new certificate beside the old key must never be handed out).
Result<std::string> ZipOnePair(const std::string& dir, const std::string& certPath,
                               const std::string& keyPath, std::string_view name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ino_t before = DirectoryInode(dir);
    auto zip = utils::CreateDomainZip(certPath, keyPath, name);
    if (DirectoryInode(dir) == before) return zip;
  }
  return Fail("the certificate is being renewed", ErrorKind::kUnavailable);
}

}  // namespace

void CertKeyDownloadZip(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> name = r.QueryValue("domain");
  if (!name || name->empty()) return http::Error(w, "domain parameter is required", 400);
  // The name comes from the client: one path component, or nothing is read.
  if (!utils::IsValidName(*name)) return http::Error(w, "Certificate file not found", 404);
  // Without a configured store the paths would be relative to the working
  // directory (or start at the file-system root).
  auto store = utils::StoreDir();
  if (!store) return http::Error(w, store.error(), 500);
  const std::string certPath = http::CleanPath(*store + "/" + *name + "/" + *name + ".crt");
  const std::string keyPath = http::CleanPath(*store + "/" + *name + "/" + *name + ".key");
  // Only absence answers 404; a file that cannot be queried or read fails
  // below, when the bundle is made.
  if (Missing(certPath)) return http::Error(w, "Certificate file not found", 404);
  if (Missing(keyPath)) return http::Error(w, "Key file not found", 404);
  auto zip = ZipOnePair(http::CleanPath(*store + "/" + *name), certPath, keyPath, *name);
  if (!zip) return http::Error(w, "Error creating zip: " + zip.error(), 500);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", "attachment; filename=" + Quoted(*name + "-cert-key.zip"));
  h.Set("Content-Length", std::to_string(zip->size()));
  w.WriteHeader(200);
  w.Write(*zip);
}

}  // namespace vantro::api

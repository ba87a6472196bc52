// Locating and reading the store's files for the download endpoints.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>

#include "api/internal.h"
#include "http/path.h"
#include "utils/utils.h"

namespace vantro::api::internal {
namespace {

bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string NoKeyText(std::string_view name) {
  return "no private key is stored for " + std::string(name) + "; sign a new request";
}

Result<CertFiles> FindCertFiles(const std::optional<std::string>& domain, NeedKey needKey) {
  if (!domain || domain->empty()) {
    return Fail("domain parameter is required", ErrorKind::kInvalidInput);
  }
  // The name comes from the client: one path component, or nothing is read.
  if (!utils::IsValidName(*domain)) return Fail("Certificate file not found", ErrorKind::kNotFound);
  // Without a configured store the paths would be relative to the working
  // directory (or start at the file-system root).
  auto store = utils::StoreDir();
  if (!store) return Fail(store.error());
  const std::string base = *store + "/" + *domain + "/" + *domain;
  CertFiles files{http::CleanPath(base + ".crt"), http::CleanPath(base + ".key")};
  if (Missing(files.cert)) return Fail("Certificate file not found", ErrorKind::kNotFound);
  if (needKey != NeedKey::kNo && Missing(files.key)) {
    // The entry of a signed request: there never was a key here.
    if (needKey == NeedKey::kIfStored) {
      files.key.clear();
      return files;
    }
    return Fail(NoKeyText(*domain), ErrorKind::kAlreadyExists);
  }
  return files;
}

uint64_t PairDirectory(const CertFiles& files) {
  const std::string dir = files.cert.substr(0, files.cert.rfind('/') + 1) + ".";
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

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

Result<crt::PemBlock> ReadPemFile(const std::string& path) {
  auto text = utils::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto block = crt::DecodeFirstPEM(*text);
  // Key files pass through here too.
  OPENSSL_cleanse(text->data(), text->size());
  if (!block) return Fail(path + " holds no PEM block");
  return std::move(*block);
}

Result<std::shared_ptr<const crt::Certificate>> LoadRootCertificate() {
  return ca::RootCertificate(ca::Files());
}

}  // namespace vantro::api::internal

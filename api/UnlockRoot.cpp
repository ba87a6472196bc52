#include <cerrno>
#include <ctime>

#include "api/api.h"
#include "api/internal.h"
#include "log/log.h"
#include "utils/openssl_ptr.h"
#include "utils/utils.h"

namespace vantro::api::internal {

void Fail500(http::ResponseWriter& w, std::string_view words, const std::string& text) {
  http::Error(w, text, 500);
  log::Println({words, text});
}

Result<crt::RootCA> UnlockRoot(std::string& password) {
  utils::Cleanse wipe{password};
  auto certFile = utils::StorePath("root/root.crt");
  auto keyFile = utils::StorePath("root/root.key");
  if (!certFile) return Fail(certFile.error());
  if (!keyFile) return Fail(keyFile.error());
  return crt::LoadRootCertAndKey(*certFile, *keyFile, password);
}

std::optional<crt::RootCA> UnlockRootFor(http::ResponseWriter& w, const http::Request& r,
                                         std::string& password, std::string_view what) {
  utils::Cleanse wipe{password};
  if (AnswerThrottled(w, r)) return std::nullopt;
  auto root = UnlockRoot(password);
  if (!root && root.error().kind() == ErrorKind::kUnavailable) {
    ErrorAnswer(w, root.error());
    return std::nullopt;
  }
  CountPasswordAttempt(r, root ? "" : std::string_view(root.error()), what);
  if (!root) {
    Fail500(w, "error loading certificate and key:", root.error());
    return std::nullopt;
  }
  return std::move(*root);
}

Result<std::unique_ptr<crt::Certificate>> ReadEntryCertificate(const std::string& name) {
  const Error notFound("Certificate not found", ErrorKind::kNotFound);
  // The name comes from the client: one path component, or nothing is read;
  // and only what the listing shows, never the root's own directory.
  if (!utils::IsCertificateEntryName(name)) return Fail(notFound);
  auto path = utils::StorePath(name + "/" + name + ".crt");
  if (!path) return Fail(path.error());
  auto cert = crt::ReadCertificateFile(*path);
  if (!cert) {
    for (int missing : {ENOENT, ENOTDIR}) {
      if (cert.error() == utils::FileErrorText("open", *path, missing)) return Fail(notFound);
    }
  }
  return cert;
}

void RefreshCrl(const crt::RootCA& root) {
  auto refreshed = crt::RefreshCrlIfStale(root, static_cast<int64_t>(std::time(nullptr)));
  if (!refreshed) log::Printf("error signing the CRL: " + refreshed.error());
}

}  // namespace vantro::api::internal

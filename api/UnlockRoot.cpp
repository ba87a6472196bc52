#include <ctime>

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

void RefreshCrl(const crt::RootCA& root) {
  auto refreshed = crt::RefreshCrlIfStale(root, static_cast<int64_t>(std::time(nullptr)));
  if (!refreshed) log::Printf("error signing the CRL: " + refreshed.error());
}

}  // namespace vantro::api::internal

// /api/certs/download/...: a certificate with its key as one zip archive.
#include <string>

#include "api/api.h"
#include "api/internal.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

// The answer itself; audit, when given, learns the name and serial.
void SendZip(http::ResponseWriter& w, http::Request& r, AuditedWriter* audit) {
  std::optional<std::string> name = r.QueryValue("domain");
  if (name && audit != nullptr) audit->name = *name;
  auto files = internal::FindCertFiles(name, internal::NeedKey::kIfStored);
  if (!files) return ErrorAnswer(w, files.error());
  if (audit != nullptr) audit->serial = AuditSerial(files->cert);
  auto zip = internal::ReadOnePair(
      *files, [&] { return utils::CreateDomainZip(files->cert, files->key, *name); });
  if (!zip) return http::Error(w, "Error creating zip: " + zip.error(), 500);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/zip");
  const std::string_view suffix = files->key.empty() ? "-cert.zip" : "-cert-key.zip";
  h.Set("Content-Disposition",
        "attachment; filename=" + internal::Quoted(*name + std::string(suffix)));
  h.Set("Content-Length", std::to_string(zip->size()));
  w.WriteHeader(200);
  w.Write(*zip);
}

}  // namespace

void CertKeyDownloadZip(http::ResponseWriter& answer, http::Request& r) {
  // A HEAD answer carries no body, so no key leaves the server: the page asks
  // with HEAD first to learn whether its session still holds, and such a
  // check is not a key download.
  if (r.method == "HEAD") return SendZip(answer, r, nullptr);
  AuditedWriter w(answer, r, "key.download");
  SendZip(w, r, &w);
}

}  // namespace vantro::api

// /api/certs/download/...: a certificate with its key as one zip archive.
#include <string>

#include "api/api.h"
#include "api/internal.h"
#include "utils/utils.h"

namespace vantro::api {

void CertKeyDownloadZip(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "key.download");
  std::optional<std::string> name = r.QueryValue("domain");
  if (name) w.name = *name;
  auto files = internal::FindCertFiles(name, internal::NeedKey::kYes);
  if (!files) return ErrorAnswer(w, files.error());
  w.serial = AuditSerial(files->cert);
  auto zip = internal::ReadOnePair(
      *files, [&] { return utils::CreateDomainZip(files->cert, files->key, *name); });
  if (!zip) return http::Error(w, "Error creating zip: " + zip.error(), 500);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", "attachment; filename=" + internal::Quoted(*name + "-cert-key.zip"));
  h.Set("Content-Length", std::to_string(zip->size()));
  w.WriteHeader(200);
  w.Write(*zip);
}

}  // namespace vantro::api

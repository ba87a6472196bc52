// /api/certs/fullchain/?domain=NAME: the certificate followed by the root CA
// certificate, PEM, the form most servers load (nginx, HAProxy, Traefik).
#include "api/api.h"
#include "api/internal.h"

namespace vantro::api {

void CertFullChain(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  std::optional<std::string> name = r.QueryValue("domain");
  auto files = internal::FindCertFiles(name, internal::NeedKey::kNo);
  if (!files) return ErrorAnswer(w, files.error());
  auto cert = internal::ReadPemFile(files->cert);
  if (!cert) return ErrorAnswer(w, cert.error());
  if (cert->type != "CERTIFICATE")
    return ErrorAnswer(w, Error(files->cert + " holds no certificate"));
  auto root = internal::LoadRootCertificate();
  if (!root) return ErrorAnswer(w, root.error());
  // A chain that does not hold is worse than none: after the root was
  // replaced, the old certificates no longer chain to it.
  if (!crt::IsIssuedBy(cert->bytes, (*root)->der)) {
    return ErrorAnswer(
        w, Error("the certificate was not issued by the current root CA", ErrorKind::kNotFound));
  }
  const std::string chain =
      crt::EncodePEM("CERTIFICATE", cert->bytes) + crt::EncodePEM("CERTIFICATE", (*root)->der);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/x-pem-file");
  h.Set("Content-Disposition",
        "attachment; filename=" + internal::Quoted(*name + "-fullchain.pem"));
  h.Set("Content-Length", std::to_string(chain.size()));
  w.WriteHeader(200);
  w.Write(chain);
}

}  // namespace vantro::api

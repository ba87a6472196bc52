// /api/certs/fullchain/?domain=NAME: the certificate followed by its issuing
// intermediate (when one signed it) and the root CA certificate, PEM, the form most servers load
// (nginx, HAProxy, Traefik).
#include "api/api.h"
#include "api/internal.h"
#include "ca/ca.h"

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
  // The leaf, its issuer and the root: with an intermediate, a server that
  // loads this file presents what a client needs to build the path.
  auto above = ca::ChainOf(ca::Files(), cert->bytes);
  if (!above) return ErrorAnswer(w, above.error());
  std::string chain = crt::EncodePEM("CERTIFICATE", cert->bytes);
  for (const crt::Bytes& der : *above) chain += crt::EncodePEM("CERTIFICATE", der);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/x-pem-file");
  h.Set("Content-Disposition",
        "attachment; filename=" + internal::Quoted(*name + "-fullchain.pem"));
  h.Set("Content-Length", std::to_string(chain.size()));
  w.WriteHeader(200);
  w.Write(chain);
}

}  // namespace vantro::api

#include "api/api.h"
#include "http/router.h"
#include "server/server.h"

namespace vantro::server {

void Configure() {
  http::Handle("/", api::SpaHandler(api::Frontend()));
  http::Handle("/api/certs", &api::Certs);
  http::Handle("/api/certs/root", &api::RootCert);
  http::Handle("/api/certs/download/", &api::CertKeyDownloadZip);
  http::Handle("/api/certs/create", &api::CreateCert);
  http::Handle("/api/certs/delete", &api::DeleteCert);
}

}  // namespace vantro::server

// /.well-known/est/cacerts (public): the CA certificates a device is to
// trust, as a base64 certs-only PKCS #7 (RFC 7030 section 4.1.3).
#include "api/api.h"
#include "api/internal.h"

namespace vantro::api {

void EstCaCerts(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto root = internal::LoadRootCertificate();
  if (!root) return ErrorAnswer(w, root.error());
  internal::EstAnswerCertificates(w, internal::EstCaCertificates(ca::Files()), false);
}

}  // namespace vantro::api

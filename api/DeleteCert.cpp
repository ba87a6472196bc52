// /api/certs/delete: removes one certificate directory with everything in it.
#include "api/api.h"
#include "api/body.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/utils.h"

namespace vantro::api {

void DeleteCert(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "cert.delete");
  if (r.method == "GET") return http::Error(w, "Method not allowed", 405);
  auto request = DecodeDeleteCertRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  w.name = request->Domain;
  // The name comes from the client: one path component, or nothing is touched.
  if (!utils::IsValidName(request->Domain)) return http::Error(w, "Certificate not found", 404);
  // The root is the CA itself, not one of its certificates: deleting it would
  // orphan every certificate and let anyone install a new root.
  if (request->Domain == "root") {
    return ErrorAnswer(w, Error("the root CA cannot be deleted here; to start over, stop the "
                                "server and remove the directory \"root\" in the store",
                                ErrorKind::kInvalidInput));
  }
  // The entry's serial for the audit line, read before it goes.
  if (auto text = ca::Files().ReadCertificate(request->Domain)) {
    if (auto block = crt::DecodeFirstPEM(*text)) {
      if (auto cert = crt::ParseCertificateDER(block->bytes)) {
        w.serial = crt::DecimalFromBigEndian((*cert)->serial);
      }
    }
  }
  if (auto removed = ca::Files().RemoveCertificate(request->Domain); !removed) {
    if (removed.error().kind() == ErrorKind::kNotFound) {
      return http::Error(w, "Certificate not found", 404);
    }
    return http::Error(w, removed.error(), 500);
  }
  w.Write(R"({"status": "success"})");
}

}  // namespace vantro::api

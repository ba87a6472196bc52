// /api/certs/delete: removes one certificate directory with everything in it.
#include <sys/stat.h>

#include <cerrno>

#include "api/api.h"
#include "api/body.h"
#include "utils/utils.h"

namespace vantro::api {

void DeleteCert(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "cert.delete");
  if (r.method == "GET") return http::Error(w, "Method not allowed", 405);
  auto request = DecodeDeleteCertRequest(*r.body);
  if (!request) return http::Error(w, request.error(), 400);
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
  // Without a configured store the path would start at the file-system root.
  auto path = utils::StorePath(request->Domain);
  if (!path) return http::Error(w, path.error(), 500);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return http::Error(w, "Certificate not found", 404);
    return http::Error(w, utils::FileErrorText("stat", *path, errno), 500);
  }
  w.serial = AuditSerial(*path + "/" + request->Domain + ".crt");
  if (auto removed = utils::RemoveAll(*path); !removed) {
    return http::Error(w, removed.error(), 500);
  }
  w.Write(R"({"status": "success"})");
}

}  // namespace vantro::api

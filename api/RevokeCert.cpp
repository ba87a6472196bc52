// /api/certs/revoke: adds a stored certificate's serial to the CRL and
// publishes the CRL signed anew. The certificate itself stays in the store.
#include <ctime>

#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/openssl_ptr.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::api {

void RevokeCert(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "cert.revoke");
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  auto request = DecodeRevokeCertRequest(*r.body);
  if (!request) return http::Error(w, "invalid JSON format", 400);
  utils::Wiped wipe{request->CAKeyPassword};
  w.name = request->Domain;

  const std::string reasonName = request->Reason.empty() ? "unspecified" : request->Reason;
  const std::optional<int> reason = crt::ReasonCodeOf(reasonName);
  if (!reason) {
    return http::Error(w,
                       "reason must be one of unspecified, keyCompromise, superseded, "
                       "cessationOfOperation",
                       400);
  }
  auto cert = internal::ReadEntryCertificate(request->Domain);
  if (!cert) return ErrorAnswer(w, cert.error());
  w.serial = crt::DecimalFromBigEndian((*cert)->serial);

  // The CRL of the issuer that signed it: the root's, or an intermediate's.
  auto signer = internal::SignerOf(w, r, **cert, request->CAKeyPassword, "revocation");
  if (!signer) return;
  auto revoked = ca::Revoke(ca::Files(), *signer, (*cert)->serial, *reason,
                            static_cast<int64_t>(std::time(nullptr)),
                            ca::CrlLifetimeOf(ca::Files(), signer->Crl()));
  if (!revoked) return ErrorAnswer(w, revoked.error());
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"status": "success", "message": "Certificate revoked successfully"})");
}

}  // namespace vantro::api

// /api/certs/renew: a new key and certificate with the old one's subject,
// names, key type and lifetime, replacing the stored pair in one step. The
// issuance is ca's pipeline (the new key is made on the work pool).
#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/wiped.h"

namespace vantro::api {

void RenewCert(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "cert.renew");
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  auto request = DecodeRenewCertRequest(*r.body);
  if (!request) return http::Error(w, "invalid JSON format", 400);
  utils::Wiped wipe{request->CAKeyPassword};
  w.name = request->Domain;

  auto old = internal::ReadEntryCertificate(request->Domain);
  if (!old) return ErrorAnswer(w, old.error());

  auto root = internal::IssuerFor(w, r, request->CAKeyPassword, "renewal");
  if (!root) return;

  auto profile = ca::RenewalProfileOf(**old);
  if (!profile) {
    if (profile.error().kind() == ErrorKind::kInvalidInput) return ErrorAnswer(w, profile.error());
    return internal::Fail500(w, "error creating server certificate:", profile.error());
  }
  auto issued = ca::IssueServer(*root, *profile);
  if (!issued) {
    const Error& e = issued.error().error;
    if (issued.error().step == ca::Step::kSign) {
      return internal::Fail500(w, "error creating server certificate:", e);
    }
    return ErrorAnswer(w, e);
  }
  // The entry names the certificate that is now in the store.
  w.serial = crt::DecimalFromBigEndian(issued->serial);
  auto replaced = ca::RecordRenewal(ca::Files(), request->Domain, *issued);
  if (!replaced) {
    const ca::PairFailure& f = replaced.error();
    if (f.part == ca::PairPart::kKey) {
      return internal::Fail500(w, "error saving private key:", f.error);
    }
    if (f.error.kind() == ErrorKind::kNotFound) {
      return http::Error(w, "Certificate not found", 404);
    }
    return internal::Fail500(w, "error saving certificate:", f.error);
  }
  internal::RefreshCrl(*root);
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"status": "success", "message": "Certificate renewed successfully"})");
}

}  // namespace vantro::api

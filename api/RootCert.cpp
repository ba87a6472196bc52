// /api/certs/root: GET tells whether the root CA exists, POST creates it.
#include "api/api.h"
#include "api/body.h"
#include "auth/auth.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::api {
namespace {

constexpr std::string_view kOk = R"({"status":"ok"})";

// Any file at the certificate's path counts as a root; its content is not
// looked at.
void Status(http::ResponseWriter& w) {
  if (auto found = ca::Files().FindRoot(); !found) return http::Error(w, found.error(), 500);
  w.Write(kOk);
}

void Create(AuditedWriter& w, http::Request& r) {
  auto request = DecodeCreateRootCertRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  utils::Wiped password{request->KeyPassword};
  // Where login is required the root password is what logs in: an empty one
  // (which would also leave the key unencrypted) protects nothing.
  if (request->KeyPassword.empty() && auth::RequireLogin()) {
    return ErrorAnswer(w, Error("KeyPassword must not be empty: it is the password that logs in "
                                "(REQUIRE_LOGIN)",
                                ErrorKind::kInvalidInput));
  }
  // Refused requests (a negative ValidityYears, a permitted domain that is no
  // host name) answer 400; a full work queue 503; the rest as before, 500
  // with the failure's text.
  auto created = utils::RunOnPool([&] { return ca::CreateRoot(ca::Files(), *request); });
  if (!created) return ErrorAnswer(w, created.error());
  if (auto cert = ca::RootCertificate(ca::Files())) {
    w.serial = crt::DecimalFromBigEndian((*cert)->serial);
  }
  // The creator knows the new password: logged in at once, and alone (a
  // session of a root removed on the host ends with it). The setup code has
  // done its work.
  auth::ForgetSetupCode();
  auth::EndAllSessions();
  if (auth::RequireLogin()) StartSession(w, r);
  w.Write(kOk);
}

}  // namespace

void RootCert(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return Status(w);
  if (r.method == "POST") {
    AuditedWriter audited(w, r, "root.create");
    audited.name = "root";
    return Create(audited, r);
  }
  http::Error(w, "Method not allowed", 405);
}

}  // namespace vantro::api

// /api/certs/mobileconfig/: a stored certificate with its key and the root
// as one Apple configuration profile, so an iPhone or Mac installs a client
// or e-mail identity in one step. GET ?domain=NAME&password=PASSWORD, or
// POST {"domain", "password"} as for the PKCS #12 download (which keeps the
// password out of URLs and logs). The password protects the PKCS #12 inside;
// the profile does not carry it, so the device asks for it. The PKCS #12 is
// always in the legacy form (3DES, SHA-1 MAC): iOS and macOS Keychain take
// the AES-256 one for a wrong password.
#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

Result<model::Pkcs12Request> RequestOf(http::Request& r) {
  if (r.method == "POST") return DecodePkcs12Request(*r.body);
  model::Pkcs12Request request;
  request.Domain = r.QueryValue("domain").value_or("");
  request.Password = r.QueryValue("password").value_or("");
  return request;
}

}  // namespace

void CertMobileConfig(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "key.download");
  if (r.method != "GET" && r.method != "POST") return http::Error(w, "Method not allowed", 405);
  auto request = RequestOf(r);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  utils::Wiped passwordWipe{request->Password};
  w.name = request->Domain;
  request->Legacy = true;
  crt::Bytes rootDer;
  auto p12 = internal::MakePkcs12(*request, &w.serial, &rootDer);
  if (!p12) return ErrorAnswer(w, p12.error());
  const std::string profile = internal::AppleIdentityProfile(*p12, rootDer, request->Domain);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/x-apple-aspen-config");
  h.Set("Content-Disposition",
        "attachment; filename=" + internal::Quoted(request->Domain + ".mobileconfig"));
  h.Set("Content-Length", std::to_string(profile.size()));
  w.WriteHeader(200);
  w.Write(profile);
}

}  // namespace vantro::api

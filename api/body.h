#pragma once
// Request-body decoding shared by the root, creation and deletion endpoints.
//
// The body is read piecewise and fed to a streaming JSON parser; only its first
// value counts and the rest of the body is left unread. That value must be an
// object (or null, which leaves every field empty). Keys match a field's JSON
// key exactly, or apart from letter case when no key matches exactly; the last
// occurrence of a key wins; unknown keys are skipped without being kept. Types
// are strict: a text field takes a string, a list field an array of strings, an
// integer field a JSON integer within the signed 32-bit range (no fraction, no
// exponent), a flag field true or false. Invalid UTF-8 inside strings becomes U+FFFD. Failures are texts
// that say what was wrong.
#include "http/http.h"
#include "model/model.h"
#include "utils/result.h"

namespace vantro::api {

// JSON keys: the field names themselves.
[[nodiscard]] Result<model::CreateRootCertRequest> DecodeCreateRootCertRequest(http::Body& body);
// JSON keys: "commonname", "organizationname", "organizationunit", "dns", "password".
[[nodiscard]] Result<model::CreateCertRequest> DecodeCreateCertRequest(http::Body& body);
// JSON keys: "csr", "profile", "validitydays", "password".
[[nodiscard]] Result<model::SignCertRequest> DecodeSignCertRequest(http::Body& body);
// JSON key: "domain".
[[nodiscard]] Result<model::DeleteCertRequest> DecodeDeleteCertRequest(http::Body& body);
// JSON key: "password".
[[nodiscard]] Result<model::LoginRequest> DecodeLoginRequest(http::Body& body);
// JSON keys: "domain", "password", "reason".
[[nodiscard]] Result<model::RevokeCertRequest> DecodeRevokeCertRequest(http::Body& body);
// JSON keys: "domain", "password".
[[nodiscard]] Result<model::RenewCertRequest> DecodeRenewCertRequest(http::Body& body);
// JSON keys: "domain", "password", "legacy" (a boolean).
[[nodiscard]] Result<model::Pkcs12Request> DecodePkcs12Request(http::Body& body);

}  // namespace vantro::api

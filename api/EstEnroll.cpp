// /.well-known/est/simpleenroll and /simplereenroll (RFC 7030 sections 4.2.1,
// 4.2.2): a base64 PKCS #10 request in, the issued certificate out as a base64
// certs-only PKCS #7. Every answer comes at once (no 202 and Retry-After).
//
// Who may enroll:
//  - enrollment: Basic credentials of an enrollment credential the
//    administrator made; the request's names must be among its names, and one
//    of its uses is taken (given back when the issuance then fails on our
//    side). Wrong credentials count against the client like wrong login
//    passwords, and a throttled client is answered 429 before any check.
//  - re-enrollment: the same, or the TLS client certificate being renewed: one
//    of this CA's, current and not revoked; the request must name exactly
//    what it names (RFC 7030 4.2.2).
// Statuses: 401 with a Basic challenge for missing or refused credentials,
// 403 for credentials that may not have this (used up, names outside), 400 for
// a body or request that cannot be read or signed, 415 for another type, 503
// while the issuing CA is locked.
#include <algorithm>
#include <ctime>

#include "api/api.h"
#include "api/internal.h"
#include "auth/auth.h"
#include "ca/ca.h"
#include "log/log.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

constexpr size_t kMaxBody = 64 * 1024;  // an RSA-8192 request in base64 is about 2 KiB

enum class Kind { kEnroll, kReenroll };

// "Authorization: Basic" user and password; nullopt when absent or not Basic.
struct BasicCredentials {
  std::string user, password;
};
std::optional<BasicCredentials> ReadBasic(const http::Request& r) {
  auto header = r.headers.Get("Authorization");
  if (!header) return std::nullopt;
  std::string_view value = http::TrimOws(*header);
  if (value.size() < 6 || !http::EqualsNoCase(value.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = internal::EstDecodeBase64(http::TrimOws(value.substr(6)));
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  utils::Wiped wipeBytes{*decoded};
  utils::Wiped wipeText{text};
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{text.substr(0, colon), text.substr(colon + 1)};
}

void Challenge(http::ResponseWriter& w, const Error& error) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"EST\", charset=\"UTF-8\"");
  http::Error(w, error.text(), 401);
}

bool IsPkcs10(const http::Request& r) {
  auto type = r.headers.Get("Content-Type");
  if (!type) return true;  // some clients send none: the body decides
  std::string_view t = http::TrimOws(*type);
  t = http::TrimOws(t.substr(0, t.find(';')));
  return http::EqualsNoCase(t, "application/pkcs10");
}

Result<std::string> ReadBody(http::Request& r) {
  r.body->SetLimit(kMaxBody);
  auto body = http::ReadAll(*r.body);
  if (!body) {
    if (r.body->TooLarge()) {
      return Fail("the request is larger than 64 KiB", ErrorKind::kTooLarge);
    }
    return Fail("the request body broke off", ErrorKind::kInvalidInput);
  }
  return std::move(*body);
}

std::vector<std::string> Lowered(std::vector<std::string> names) {
  for (auto& n : names) {
    for (char& c : n) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void Enroll(http::ResponseWriter& answer, http::Request& r, Kind kind) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "est.enroll");
  if (AnswerThrottled(w, r)) return;
  ca::Store& store = ca::Files();

  // Who is asking.
  std::optional<ca::EstCredential> credential;
  std::unique_ptr<crt::Certificate> current;
  if (auto basic = ReadBasic(r)) {
    utils::Wiped wipe{basic->password};
    auto checked = ca::CheckEstCredential(store, basic->user, basic->password);
    if (!checked) {
      if (checked.error().kind() == ErrorKind::kUnauthorized) {
        auth::RecordFailure(auth::ClientAddress(r.remoteAddr),
                            "EST enrollment with incorrect credentials");
        return Challenge(w, checked.error());
      }
      return ErrorAnswer(w, checked.error());
    }
    credential = std::move(*checked);
  } else if (kind == Kind::kReenroll && !r.peerCertificate.empty()) {
    const auto* der = reinterpret_cast<const uint8_t*>(r.peerCertificate.data());
    auto checked = ca::CheckEstClientCertificate(store, crt::Span(der, r.peerCertificate.size()),
                                                 static_cast<int64_t>(std::time(nullptr)));
    if (!checked) {
      if (checked.error().kind() == ErrorKind::kUnauthorized) return Challenge(w, checked.error());
      return ErrorAnswer(w, checked.error());
    }
    current = std::move(*checked);
  } else {
    return Challenge(w, Error(kind == Kind::kEnroll
                                  ? "enrollment needs an enrollment credential as Basic credentials"
                                  : "re-enrollment needs the current certificate as the TLS client "
                                    "certificate, or an enrollment credential",
                              ErrorKind::kUnauthorized));
  }

  // What is asked for.
  if (!IsPkcs10(r)) {
    return http::Error(w, "the request must be a base64 PKCS #10 request (application/pkcs10)",
                       415);
  }
  auto body = ReadBody(r);
  if (!body) return ErrorAnswer(w, body.error());
  auto der = internal::EstDecodeBase64(*body);
  if (!der) return http::Error(w, "the request body is not base64", 400);
  // The profile is the credential's, or the current certificate's.
  std::optional<internal::EstHeld> held;
  if (!credential) {
    auto names = internal::EstNamesOf(*current);
    if (!names) return ErrorAnswer(w, names.error());
    held = std::move(*names);
  }
  auto request = internal::EstReadRequest(*der, credential ? credential->profile : held->profile);
  if (!request) return ErrorAnswer(w, request.error());
  if (credential) {
    for (const auto& name : request->names) {
      if (!ca::EstNameAllowed(*credential, name)) {
        return http::Error(
            w, "the request names " + name + ", which the enrollment credential does not allow",
            403);
      }
    }
  } else if (Lowered(request->names) != Lowered(held->names)) {
    return http::Error(w, "a re-enrollment must name exactly what the current certificate names",
                       403);
  }

  // One use of the credential, taken before signing so that two devices
  // cannot share the last one.
  if (credential) {
    auto taken = store.TakeEstCredentialUse(credential->username);
    if (!taken) return ErrorAnswer(w, taken.error());
  }
  auto issued = internal::EstIssue(*request, kind == Kind::kReenroll);
  if (!issued) {
    // A use pays for a certificate: none was issued, so it goes back.
    const ErrorKind failed = issued.error().kind();
    if (credential) {
      if (auto back = store.ReturnEstCredentialUse(credential->username); !back) {
        log::Printf("est: could not give back a use of " + credential->username + ": " +
                    back.error());
      }
    }
    // Locked until a login or the password file opens it: no Retry-After
    // that would invite polling.
    if (failed == ErrorKind::kUnavailable) return http::Error(w, issued.error().text(), 503);
    return ErrorAnswer(w, issued.error());
  }
  w.name = issued->name;
  w.serial = issued->serial;
  std::vector<crt::Bytes> certs{issued->der};
  internal::EstAnswerCertificates(w, certs, true);
}

}  // namespace

void EstSimpleEnroll(http::ResponseWriter& w, http::Request& r) { Enroll(w, r, Kind::kEnroll); }
void EstSimpleReenroll(http::ResponseWriter& w, http::Request& r) { Enroll(w, r, Kind::kReenroll); }

}  // namespace vantro::api

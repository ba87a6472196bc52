// The issuing intermediate's routes:
//   POST /api/ca/intermediate {"password", "CommonName", "keytype",
//     "validityyears", "rootKey" while the root is offline}: the root signs a
//     new intermediate, which becomes current (a second one is a rollover);
//     the answer shows its key password once.
//   POST /api/ca/keypassword {"password"}: that key password again.
//   POST /api/ca/intermediate/revoke {"password", "id", "reason", "rootKey"}:
//     the root revokes an intermediate; it stops signing.
#include <ctime>

#include "api/api.h"
#include "api/internal.h"
#include "api/json.h"
#include "auth/auth.h"
#include "ca/ca.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

// The headers are set before Write, since the body's first byte settles them. With an
// AuditedWriter, Write also records the audit entry, so the caller must have set its name by then.
void JsonAnswer(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(body);
}

// Gathers and checks the wishes for a new intermediate without touching the store. An empty
// keytype leaves the request's own default in place.
Result<ca::IntermediateRequest> RequestOf(const internal::CaActRequest& body) {
  ca::IntermediateRequest request;
  request.commonName = body.String("CommonName");
  const std::string keyType = body.String("keytype");
  if (!keyType.empty()) {
    auto parsed = crt::ParseKeyType(keyType);
    if (!parsed) return Fail(parsed.error());
    request.keyType = *parsed;
  }
  const int64_t years = body.Int("validityyears", 5);
  // The range is tested on the 64-bit value before narrowing: 31 becomes 0, and so does
  // 4294967297, which a bare cast to a 32-bit int would turn into 1. CheckIntermediateRequest then
  // judges the result.
  request.validityYears = years < 1 || years > 30 ? 0 : static_cast<int>(years);
  if (auto ok = ca::CheckIntermediateRequest(request); !ok) return Fail(ok.error());
  return request;
}

}  // namespace

void CaIntermediate(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  // Built after the method check, so a 405 leaves no audit entry. From here on every way out is
  // recorded once, by the first Write or else by the destructor.
  AuditedWriter w(answer, r, "ca.intermediate");
  auto body = internal::ReadCaActRequest(r);
  if (!body) return ErrorAnswer(w, body.error());
  if (!ca::Files().HasRoot()) {
    return ErrorAnswer(w, Error("no root CA exists yet: create it first", ErrorKind::kNotFound));
  }
  // Refused before the root key is touched.
  auto request = RequestOf(*body);
  if (!request) return ErrorAnswer(w, request.error());
  // RootForAct is handed the writer, so an empty result just ends the handler; a second answer
  // here would follow its own.
  auto root = internal::RootForAct(w, r, body->password, body->rootKey, "intermediate creation");
  if (!root) return;
  auto made = ca::CreateIntermediate(ca::Files(), *root, body->password, *request);
  if (!made) return ErrorAnswer(w, made.error());
  // The wipe comes when the scope ends, so the password can still be read for the answer below.
  utils::Wiped secret{made->keyPassword};
  // Must come before JsonAnswer, whose Write records the entry; an earlier failure is logged
  // without a name.
  w.name = made->id;
  json::Writer out;
  out.BeginObject();
  out.Key("status").String("success");
  out.Key("id").String(made->id);
  out.Key("certificate").String(made->certPem);
  out.Key("keyPassword").String(made->keyPassword);
  out.EndObject();
  // The finished JSON holds the key password as well, so this copy is wiped too.
  utils::Wiped text{out.Take()};
  JsonAnswer(w, *text);
}

void CaKeyPassword(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "ca.keypassword");
  // Comes before the body is read and the password tried, so a throttled client learns nothing
  // about its guess.
  if (AnswerThrottled(w, r)) return;
  auto body = internal::ReadCaActRequest(r);
  if (!body) return ErrorAnswer(w, body.error());
  auto shown = ca::IssuingKeyPassword(ca::Files(), body->password);
  // Leaves before the count below: this outcome is neither a right nor a wrong attempt.
  if (!shown && shown.error().kind() == ErrorKind::kUnavailable) {
    return ErrorAnswer(w, shown.error());
  }
  // Only a proven right or wrong password counts as an attempt; other errors pass on uncounted to
  // the last check.
  if (shown || shown.error().kind() == ErrorKind::kWrongPassword) {
    CountPasswordAttempt(r, shown ? PasswordOutcome::kRight : PasswordOutcome::kWrong,
                         "intermediate key password");
  }
  if (!shown && shown.error().kind() == ErrorKind::kWrongPassword) {
    // 403, as every mistyped root password in a session.
    return ErrorAnswer(w, Error("incorrect password", ErrorKind::kForbidden));
  }
  if (!shown) return ErrorAnswer(w, shown.error());
  utils::Wiped secret{*shown};
  json::Writer out;
  out.BeginObject().Key("keyPassword").String(*shown).EndObject();
  utils::Wiped text{out.Take()};
  JsonAnswer(w, *text);
}

void CaIntermediateRevoke(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "ca.intermediate.revoke");
  auto body = internal::ReadCaActRequest(r);
  if (!body) return ErrorAnswer(w, body.error());
  const std::string id = body->String("id");
  // Set before the checks, so a refused revocation is also logged with the id it asked for.
  w.name = id;
  const std::string reasonName =
      body->String("reason").empty() ? "keyCompromise" : body->String("reason");
  const std::optional<int> reason = crt::ReasonCodeOf(reasonName);
  if (!reason) {
    return ErrorAnswer(w, Error("reason must be one of unspecified, keyCompromise, superseded, "
                                "cessationOfOperation",
                                ErrorKind::kInvalidInput));
  }
  // Read to refuse an unknown id before the root key is needed. The record also carries the
  // intermediate's key text, hence the wipe.
  auto known = ca::Files().ReadIntermediate(id);
  if (!known) return ErrorAnswer(w, known.error());
  utils::Wiped keyText{known->key};
  auto root = internal::RootForAct(w, r, body->password, body->rootKey, "intermediate revocation");
  if (!root) return;
  auto revoked = ca::RevokeIntermediate(ca::Files(), *root, id, *reason,
                                        static_cast<int64_t>(std::time(nullptr)));
  if (!revoked) return ErrorAnswer(w, revoked.error());
  JsonAnswer(w, R"({"status": "success", "message": "Intermediate revoked"})");
}

}  // namespace vantro::api

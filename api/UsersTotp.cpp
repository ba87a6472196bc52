// /api/users/totp…: one's own second factor (set up, confirm, remove); an
// admin may remove another account's.
#include "api/UsersCommon.h"
#include "api/body.h"

namespace vantro::api {

using namespace users;  // NOLINT: this file's helpers

// Reads no body: the account is always the caller's own. The answer carries the uri from
// BeginSecondFactor, and UsersTotpConfirm finishes the setup with a code.
void UsersTotp(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "user.totp");
  if (!NeedAccount(w, r)) return;
  w.name = r.user;
  auto uri = auth::BeginSecondFactor(r.user);
  if (!uri) return ErrorAnswer(w, uri.error());
  json::Writer out;
  out.BeginObject().Key("uri").String(*uri).EndObject();
  AnswerJson(w, out);
}

// Like the setup, it acts on r.user alone; a Name in the body is ignored.
void UsersTotpConfirm(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "user.totp.confirm");
  if (!NeedAccount(w, r)) return;
  w.name = r.user;
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  if (auto on = auth::ConfirmSecondFactor(r.user, request->Code); !on) {
    return ErrorAnswer(w, on.error());
  }
  AnswerOk(w);
}

void UsersTotpDelete(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "user.totp.remove");
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  // No Name means the caller: ann sending "" removes her own, while "bob" passes the next check
  // only if she is admin.
  const std::string name = request->Name.empty() ? r.user : request->Name;
  w.name = auth::IsAccountName(name) ? name : "";
  if (name != r.user && CallerRole(r) != auth::Role::kAdmin) {
    return ErrorAnswer(w, Error("forbidden: removing another account's second factor needs the "
                                "role admin",
                                ErrorKind::kForbidden));
  }
  // Only one's own removal needs an account, so an admin without one can still remove another's.
  // With both names empty this check answers 403, and RemoveSecondFactor is not called with an
  // empty name.
  if (name == r.user && !NeedAccount(w, r)) return;
  if (auto off = auth::RemoveSecondFactor(name); !off) return ErrorAnswer(w, off.error());
  AnswerOk(w);
}

}  // namespace vantro::api

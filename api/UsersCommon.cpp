// Helpers the account and token handlers share.
#include "api/UsersCommon.h"

namespace vantro::api::users {

// A role text that does not parse gives viewer, so a damaged value never grants admin.
auth::Role CallerRole(const http::Request& r) {
  if (r.role.empty()) return auth::Role::kAdmin;  // the open API: everyone is
  return auth::ParseRole(r.role).value_or(auth::Role::kViewer);
}

bool NeedAccount(http::ResponseWriter& w, const http::Request& r) {
  if (!r.user.empty() && r.user != auth::kRootPasswordUser && !r.user.starts_with("token:")) {
    return true;
  }
  ErrorAnswer(
      w, Error("forbidden: this acts on your own account: log in with one", ErrorKind::kForbidden));
  return false;
}

// The header is set first, since writing the body sends the headers.
void AnswerJson(http::ResponseWriter& w, const json::Writer& out) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(out.str());
}

void AnswerOk(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"status":"ok"})");
}

// When Time returns false, null takes its place, so the key already written still gets a value.
void TimeOrNull(json::Writer& out, int64_t seconds) {
  if (seconds == 0 || !out.Time(seconds)) out.Null();
}

// On nullopt the 400 is already written; the caller only returns.
std::optional<auth::Role> RoleOf(http::ResponseWriter& w, std::string_view name) {
  auto role = auth::ParseRole(name);
  if (!role) {
    ErrorAnswer(w, Error("role must be admin, operator or viewer", ErrorKind::kInvalidInput));
  }
  return role;
}

}  // namespace vantro::api::users

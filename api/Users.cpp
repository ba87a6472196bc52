// /api/users…: the accounts (admin), one's own password, and who one is.
#include "api/UsersCommon.h"
#include "api/body.h"
#include "utils/wiped.h"

namespace vantro::api {

using namespace users;  // NOLINT: this file's helpers

namespace {

// A stored time of 0 comes out as null, so an account that has no lastLogin still has the key.
void ListUsers(http::ResponseWriter& w) {
  auto all = auth::ListAccounts();
  if (!all) return ErrorAnswer(w, all.error());
  json::Writer out;
  out.BeginObject().Key("users").BeginArray();
  for (const auto& a : *all) {
    out.BeginObject().Key("name").String(a.name).Key("role").String(auth::RoleName(a.role));
    out.Key("created");
    TimeOrNull(out, a.created);
    out.Key("lastLogin");
    TimeOrNull(out, a.lastLogin);
    out.Key("twoFactor").Bool(a.twoFactor).EndObject();
  }
  out.EndArray().EndObject();
  AnswerJson(w, out);
}

}  // namespace

// GET returns before the AuditedWriter exists, so listing leaves no audit line; a POST is recorded
// whether it succeeds or fails.
void Users(http::ResponseWriter& answer, http::Request& r) {
  if (r.method == "GET") return ListUsers(answer);
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "user.create");
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  utils::Wiped wipe{request->Password};
  // Set before the role and the account are tried, so a refused attempt is recorded under its name
  // too. Text that is not a valid account name is left out of the log.
  w.name = auth::IsAccountName(request->Name) ? request->Name : "";
  auto role = RoleOf(w, request->Role);
  // RoleOf has already answered 400 here; a second answer must not follow.
  if (!role) return;
  if (auto made = auth::CreateAccount(request->Name, request->Password, *role); !made) {
    return ErrorAnswer(w, made.error());
  }
  AnswerOk(w);
}

// The audit name is blank for a malformed name, but DeleteAccount still gets the name as sent and
// decides the answer.
void UsersDelete(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "user.delete");
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  w.name = auth::IsAccountName(request->Name) ? request->Name : "";
  if (auto gone = auth::DeleteAccount(request->Name); !gone) return ErrorAnswer(w, gone.error());
  AnswerOk(w);
}

// The role is parsed before the account is touched, so an unknown role changes nothing.
void UsersRole(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "user.role");
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  w.name = auth::IsAccountName(request->Name) ? request->Name : "";
  auto role = RoleOf(w, request->Role);
  if (!role) return;
  if (auto set = auth::SetRole(request->Name, *role); !set) return ErrorAnswer(w, set.error());
  AnswerOk(w);
}

// One's own password, with the current one; an admin may set another's
// without it.
void UsersPassword(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "user.password");
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  utils::Wiped wipe{request->Password};
  utils::Wiped wipeNew{request->NewPassword};
  // For the caller ann, an empty Name or "ann" is her own account and needs the current password;
  // "bob" is another's and needs the admin role.
  const bool own = request->Name.empty() || request->Name == r.user;
  if (!own) {
    // Named before the role check, so that a forbidden attempt shows whose password it aimed at.
    w.name = auth::IsAccountName(request->Name) ? request->Name : "";
    if (CallerRole(r) != auth::Role::kAdmin) {
      return ErrorAnswer(w, Error("forbidden: setting another account's password needs the "
                                  "role admin",
                                  ErrorKind::kForbidden));
    }
    if (auto set = auth::SetPassword(request->Name, request->NewPassword); !set) {
      return ErrorAnswer(w, set.error());
    }
    return AnswerOk(w);
  }
  // An empty Name also brings tokens, the root password's user and callers without a user here;
  // they have no account password to change.
  if (!NeedAccount(w, r)) return;
  w.name = r.user;
  // Both limits are asked before the password is checked, first the client's, then the account's.
  // The || stops at the first that answers, so only one 429 is written.
  if (AnswerThrottled(w, r) || AnswerThrottledAccount(w, r.user)) return;
  auto who = auth::CheckAccountPassword(r.user, request->Password);
  if (!who) {
    // Only a wrong password counts as an attempt; other failures keep their own status and leave
    // the counters alone.
    if (who.error().kind() == ErrorKind::kUnauthorized) {
      CountAccountAttempt(r, r.user, false, "password change");
      // A wrong current password is the client's mistake: 403 keeps the
      // page's session.
      return ErrorAnswer(w, Error("incorrect password", ErrorKind::kForbidden));
    }
    return ErrorAnswer(w, who.error());
  }
  // Reached only once the current password has proved right; a new password that is refused leaves
  // here, before a new session is started.
  if (auto set = auth::SetPassword(r.user, request->NewPassword); !set) {
    return ErrorAnswer(w, set.error());
  }
  // Every session of the account ended; this client keeps a new one.
  StartSession(w, r, *who);
  // The body comes after StartSession because the session cookie is a header and has to be set
  // before the body is written.
  AnswerOk(w);
}

// With the open API the role reads admin even when user is empty.
void UsersMe(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return http::Error(w, "Method not allowed", 405);
  json::Writer out;
  out.BeginObject().Key("user").String(r.user).Key("role").String(auth::RoleName(CallerRole(r)));
  out.Key("accounts").Bool(auth::AccountsExist());
  // An empty user gives false without a lookup.
  out.Key("twoFactor").Bool(!r.user.empty() && auth::HasSecondFactor(r.user)).EndObject();
  AnswerJson(w, out);
}

}  // namespace vantro::api

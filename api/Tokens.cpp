// /api/tokens…: API tokens for scripts. Anyone signed in may make one with a
// role no higher than their own and sees and deletes their own; an admin sees
// and deletes all. A token cannot make tokens: it would outlive itself.
#include "api/UsersCommon.h"
#include "api/body.h"

namespace vantro::api {

using namespace users;  // NOLINT: this file's helpers

namespace {

// Whose tokens the caller may see and delete: nullopt for all (admin).
std::optional<std::string_view> Scope(const http::Request& r) {
  if (CallerRole(r) == auth::Role::kAdmin) return std::nullopt;
  return std::string_view(r.user);
}

void ListTokens(http::ResponseWriter& w, const http::Request& r) {
  auto all = auth::ListTokens(Scope(r));
  if (!all) return ErrorAnswer(w, all.error());
  json::Writer out;
  out.BeginObject().Key("tokens").BeginArray();
  for (const auto& t : *all) {
    out.BeginObject().Key("name").String(t.name).Key("role").String(auth::RoleName(t.role));
    out.Key("owner").String(t.owner).Key("created");
    TimeOrNull(out, t.created);
    out.Key("expires");
    TimeOrNull(out, t.expires);
    out.Key("lastUsed");
    TimeOrNull(out, t.lastUsed);
    out.EndObject();
  }
  out.EndArray().EndObject();
  AnswerJson(w, out);
}

}  // namespace

void Tokens(http::ResponseWriter& answer, http::Request& r) {
  if (r.method == "GET") return ListTokens(answer, r);
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "token.create");
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  w.name = auth::IsAccountName(request->Name) ? request->Name : "";
  if (r.user.starts_with("token:")) {
    return ErrorAnswer(
        w, Error("forbidden: a token cannot make tokens; log in", ErrorKind::kForbidden));
  }
  auto role = RoleOf(w, request->Role);
  if (!role) return;
  if (*role > CallerRole(r)) {
    return ErrorAnswer(w, Error("forbidden: a token's role cannot be higher than your own (" +
                                    std::string(auth::RoleName(CallerRole(r))) + ")",
                                ErrorKind::kForbidden));
  }
  const std::string owner = r.user.empty() ? std::string(auth::kRootPasswordUser) : r.user;
  auto token = auth::CreateToken(owner, request->Name, *role, request->Days);
  if (!token) return ErrorAnswer(w, token.error());
  json::Writer out;
  out.BeginObject().Key("token").String(*token).Key("name").String(request->Name);
  out.Key("role").String(auth::RoleName(*role)).EndObject();
  AnswerJson(w, out);
}

void TokensDelete(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "token.delete");
  auto request = DecodeAccountRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  w.name = auth::IsAccountName(request->Name) ? request->Name : "";
  if (auto gone = auth::DeleteToken(request->Name, Scope(r)); !gone) {
    return ErrorAnswer(w, gone.error());
  }
  AnswerOk(w);
}

}  // namespace vantro::api

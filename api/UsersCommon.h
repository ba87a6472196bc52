#pragma once
// Helpers the account and token handlers share.
#include <optional>
#include <string_view>

#include "api/api.h"
#include "api/json.h"
#include "auth/auth.h"

namespace vantro::api::users {

// The caller's role as the guard admitted it (admin with the open API).
[[nodiscard]] auth::Role CallerRole(const http::Request& r);
// Whether the caller is a person with an account (not a token, not the root
// password); answers 403 and returns false otherwise.
[[nodiscard]] bool NeedAccount(http::ResponseWriter& w, const http::Request& r);
// {"status":"ok"}.
void AnswerOk(http::ResponseWriter& w);
void AnswerJson(http::ResponseWriter& w, const json::Writer& out);
// Unix seconds as an RFC 3339 time, null for 0.
void TimeOrNull(json::Writer& out, int64_t seconds);
// The role a request names; answers 400 and returns nullopt when it is none.
[[nodiscard]] std::optional<auth::Role> RoleOf(http::ResponseWriter& w, std::string_view name);

}  // namespace vantro::api::users

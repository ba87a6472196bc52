// The session cookie: read from the request, set on a login's answer, cleared
// on logout. Scripts cannot read it (HttpOnly), other sites' requests do not
// carry it (SameSite=Strict), and under TLS it never travels in clear and is
// named "__Host-…", which browsers take only as Secure, Path=/ and without
// Domain: no plain-HTTP answer or sibling host can set one in its place.
#include "api/api.h"
#include "auth/auth.h"

namespace vantro::api {
namespace {

// The name for the protocol the request came over; only that one is read.
std::string_view CookieName(const http::Request& r) {
  return r.tls ? auth::kSecureSessionCookie : auth::kSessionCookie;
}

std::string Attributes(const http::Request& r) {
  std::string attributes = "; Path=/; HttpOnly; SameSite=Strict";
  if (r.tls) attributes += "; Secure";
  return attributes;
}

}  // namespace

std::string SessionToken(const http::Request& r) {
  const std::string_view name = CookieName(r);
  for (const std::string& header : r.headers.Values("cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      const std::string_view pair = http::TrimOws(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
    }
  }
  return "";
}

void StartSession(http::ResponseWriter& w, const http::Request& r, const auth::Principal& who) {
  w.Header().Add("Set-Cookie",
                 std::string(CookieName(r)) + "=" + auth::NewSession(who) + Attributes(r));
}

void EndSession(http::ResponseWriter& w, const http::Request& r) {
  auth::EndSession(SessionToken(r));
  w.Header().Add("Set-Cookie", std::string(CookieName(r)) + "=; Max-Age=0" + Attributes(r));
}

namespace {

// Failures against one account share a count whatever the address: a
// guesser spread over many addresses still waits per name.
std::string AccountKey(std::string_view user) { return "account:" + std::string(user); }

bool AnswerWait(http::ResponseWriter& w, const std::string& client) {
  auto wait = auth::ThrottleWait(client);
  if (!wait) return false;
  if (auth::TakeWaitingCheck(client)) return false;
  w.Header().Set("Retry-After", std::to_string(*wait));
  ErrorAnswer(
      w, Error("too many failed password attempts; try again in " + std::to_string(*wait) + " s",
               ErrorKind::kTooManyRequests));
  return true;
}

}  // namespace

bool AnswerThrottled(http::ResponseWriter& w, const http::Request& r) {
  return AnswerWait(w, auth::ClientAddress(r.remoteAddr));
}

// Only names an account could have get a count of their own: any other text
// would let a client fill the throttle table with long keys.
bool AnswerThrottledAccount(http::ResponseWriter& w, std::string_view user) {
  return auth::IsAccountName(user) && AnswerWait(w, AccountKey(user));
}

void CountAccountAttempt(const http::Request& r, std::string_view user, bool right,
                         std::string_view what) {
  const std::string client = auth::ClientAddress(r.remoteAddr);
  const bool named = auth::IsAccountName(user);
  if (right) {
    auth::RecordSuccess(client);
    if (named) auth::RecordSuccess(AccountKey(user));
    return;
  }
  auth::RecordFailure(client, std::string(what) + " with an incorrect password");
  if (named)
    auth::RecordFailure(AccountKey(user), std::string(what) + " with an incorrect password");
}

void CountPasswordAttempt(const http::Request& r, PasswordOutcome outcome, std::string_view what) {
  const std::string client = auth::ClientAddress(r.remoteAddr);
  if (outcome == PasswordOutcome::kRight) return auth::RecordSuccess(client);
  if (outcome == PasswordOutcome::kWrong) {
    auth::RecordFailure(client, std::string(what) + " with an incorrect root password");
  }
}

}  // namespace vantro::api

// Authorizations and challenges (RFC 8555, sections 7.5 and 7.5.1): each
// authorization offers http-01, tls-alpn-01 and dns-01 (a wildcard dns-01
// only, an address no dns-01), and the first one a client
// answers decides it. A POST of
// "{}" to a pending challenge queues its validation on the validation pool
// and answers once it is done or after a short grace, whichever comes first:
// "processing" with Retry-After while it runs (RFC 8555, 7.5.1), so a slow
// peer never holds the connection. POST-as-GET only reads.
#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

boost::json::object ChallengeJson(const http::Request& r, const Challenge& c) {
  boost::json::object j;
  j["type"] = c.type;
  j["url"] = AcmeUrl(r, "chall/" + c.id);
  j["status"] = c.status;
  j["token"] = c.token;
  if (c.validated != 0) j["validated"] = Rfc3339(c.validated);
  if (c.error) j["error"] = ProblemJson(*c.error);
  return j;
}

boost::json::object AuthzJson(const http::Request& r, const Authz& a) {
  boost::json::object j;
  j["status"] = a.status;
  j["expires"] = Rfc3339(a.expires);
  j["identifier"] = boost::json::object{{"type", a.identifier.type}, {"value", a.identifier.value}};
  boost::json::array challenges;
  for (const Challenge& c : a.challenges) challenges.push_back(ChallengeJson(r, c));
  j["challenges"] = std::move(challenges);
  if (a.wildcard) j["wildcard"] = true;
  return j;
}

// The validation runs on a copy of what it needs: the request and the tables
// may be gone by the time it ends.
bool QueueValidation(const Authz& authz, const Challenge& c, const std::string& thumbprint) {
  return Validations().Submit(authz.accountId, [authzId = authz.id, id = authz.identifier,
                                                challengeId = c.id, type = c.type, token = c.token,
                                                keyAuthorization = c.token + "." + thumbprint] {
    auto ok = type == "http-01"       ? ValidateHttp01(id, token, keyAuthorization)
              : type == "tls-alpn-01" ? ValidateTlsAlpn01(id, keyAuthorization)
                                      : ValidateDns01(id, keyAuthorization);
    SetChallengeResult(authzId, challengeId, ok.has_value(),
                       ok ? std::nullopt : std::optional<Problem>(ok.error()));
  });
}

void SendAuthz(http::ResponseWriter& w, http::Request& r, const Authz& a) {
  if (a.status == "pending") w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  SendJson(w, r, 200, AuthzJson(r, a));
}

}  // namespace

void ServeAuthz(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  auto authz = FindAuthz(id);
  if (!authz) return SendProblem(w, r, Problem{404, "malformed", "no such authorization"});
  if (authz->accountId != caller->account->id) {
    return SendProblem(
        w, r, Problem{403, "unauthorized", "this authorization belongs to another account"});
  }
  if (!caller->PostAsGet()) {
    // The only change a client may ask for is deactivation (RFC 8555, 7.5.2).
    auto payload = PayloadObject(*caller);
    if (!payload) return SendProblem(w, r, payload.error());
    auto status = payload->find("status");
    if (status == payload->end() || !status->value().is_string() ||
        status->value().get_string() != "deactivated") {
      return SendProblem(w, r,
                         Problem{400, "malformed", "an authorization can only be deactivated"});
    }
    if (!DeactivateAuthz(authz->id)) {
      return SendProblem(w, r, Problem{400, "malformed", "the authorization is " + authz->status});
    }
    authz = FindAuthz(id);
    if (!authz) return SendProblem(w, r, Problem{404, "malformed", "no such authorization"});
  }
  SendAuthz(w, r, *authz);
}

void ServeChallenge(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  auto authz = FindAuthzOfChallenge(id);
  if (!authz) return SendProblem(w, r, Problem{404, "malformed", "no such challenge"});
  if (authz->accountId != caller->account->id) {
    return SendProblem(w, r,
                       Problem{403, "unauthorized", "this challenge belongs to another account"});
  }
  auto payload = PayloadObject(*caller);
  if (!payload) return SendProblem(w, r, payload.error());

  const Challenge* c = nullptr;
  for (const Challenge& each : authz->challenges) {
    if (each.id == id) c = &each;
  }
  if (!caller->PostAsGet() && authz->status == "pending" && c->status == "pending" &&
      SetChallengeProcessing(authz->id, c->id)) {
    if (!QueueValidation(*authz, *c, caller->thumbprint)) {
      SetChallengePending(authz->id, c->id);
      w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
      return SendProblem(w, r,
                         Problem{429, "rateLimited",
                                 "too many validations in progress; post the challenge again"});
    }
    const auto grace = std::chrono::milliseconds(kValidationGraceMs);
    (void)WaitChallengeSettled(authz->id, c->id, std::chrono::steady_clock::now() + grace);
    authz = FindAuthz(authz->id);
    if (!authz) return SendProblem(w, r, Problem{404, "malformed", "the authorization expired"});
    for (const Challenge& each : authz->challenges) {
      if (each.id == id) c = &each;
    }
  }
  w.Header().Add("Link", "<" + AcmeUrl(r, "authz/" + authz->id) + ">;rel=\"up\"");
  if (c->status == "processing") w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  SendJson(w, r, 200, ChallengeJson(r, *c));
}

}  // namespace vantro::acme::internal

// Authorizations and challenges (RFC 8555, sections 7.5 and 7.5.1): each
// authorization offers http-01, tls-alpn-01 and dns-01 (a wildcard dns-01
// only, an address no dns-01), and the first one a client
// answers decides it. A POST of
// "{}" to a pending challenge validates it at once, within the validation
// deadline, and answers the outcome; POST-as-GET only reads.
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
    const std::string keyAuthorization = c->token + "." + caller->thumbprint;
    auto ok = c->type == "http-01" ? ValidateHttp01(authz->identifier, c->token, keyAuthorization)
              : c->type == "tls-alpn-01" ? ValidateTlsAlpn01(authz->identifier, keyAuthorization)
                                         : ValidateDns01(authz->identifier, keyAuthorization);
    SetChallengeResult(authz->id, c->id, ok.has_value(),
                       ok ? std::nullopt : std::optional<Problem>(ok.error()));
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

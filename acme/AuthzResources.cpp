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

boost::json::object ChallengeJson(const http::Request& r, const Authz& a, size_t index) {
  const Challenge& c = a.challenges[index];
  boost::json::object j;
  j["type"] = Text(c.type);
  j["url"] = AcmeUrl(r, "chall/" + ChallengeId(a, index));
  j["status"] = Text(c.status);
  j["token"] = c.token;
  if (c.validated != 0) j["validated"] = Rfc3339(c.validated);
  if (c.error) j["error"] = ProblemJson(*c.error);
  return j;
}

boost::json::object AuthzJson(const http::Request& r, const Authz& a) {
  boost::json::object j;
  j["status"] = Text(a.status);
  j["expires"] = Rfc3339(a.expires);
  j["identifier"] = boost::json::object{{"type", a.identifier.type}, {"value", a.identifier.value}};
  boost::json::array challenges;
  for (size_t i = 0; i < a.challenges.size(); ++i) challenges.push_back(ChallengeJson(r, a, i));
  j["challenges"] = std::move(challenges);
  if (a.wildcard) j["wildcard"] = true;
  return j;
}

void SendAuthz(http::ResponseWriter& w, http::Request& r, const Authz& a) {
  if (a.status == AuthzStatus::kPending) {
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  }
  SendJson(w, r, 200, AuthzJson(r, a));
}

}  // namespace

// The validation runs on a copy of what it needs: the request and the tables
// may be gone by the time it ends.
bool QueueValidation(const Authz& authz, size_t index, const std::string& thumbprint) {
  const Challenge& c = authz.challenges[index];
  return Validations().Submit(
      authz.accountId, [authzId = authz.id, id = authz.identifier, index, type = c.type,
                        token = c.token, keyAuthorization = c.token + "." + thumbprint] {
        auto ok = type == ChallengeType::kHttp01      ? ValidateHttp01(id, token, keyAuthorization)
                  : type == ChallengeType::kTlsAlpn01 ? ValidateTlsAlpn01(id, keyAuthorization)
                                                      : ValidateDns01(id, keyAuthorization);
        SetChallengeResult(authzId, index, ok.has_value(),
                           ok ? std::nullopt : std::optional<Problem>(ok.error()));
      });
}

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
      return SendProblem(
          w, r,
          Problem{400, "malformed", "the authorization is " + std::string(Text(authz->status))});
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

  const size_t index = SplitChallengeId(id)->second;
  if (!caller->PostAsGet() && authz->status == AuthzStatus::kPending &&
      authz->challenges[index].status == ChallengeStatus::kPending &&
      SetChallengeProcessing(authz->id, index)) {
    if (!QueueValidation(*authz, index, caller->thumbprint)) {
      SetChallengePending(authz->id, index);
      w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
      return SendProblem(w, r,
                         Problem{429, "rateLimited",
                                 "too many validations in progress; post the challenge again"});
    }
    const auto grace = std::chrono::milliseconds(kValidationGraceMs);
    (void)WaitChallengeSettled(authz->id, index, std::chrono::steady_clock::now() + grace);
    authz = FindAuthz(authz->id);
    if (!authz) return SendProblem(w, r, Problem{404, "malformed", "the authorization expired"});
  }
  w.Header().Add("Link", "<" + AcmeUrl(r, "authz/" + authz->id) + ">;rel=\"up\"");
  if (authz->challenges[index].status == ChallengeStatus::kProcessing) {
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  }
  SendJson(w, r, 200, ChallengeJson(r, *authz, index));
}

}  // namespace vantro::acme::internal

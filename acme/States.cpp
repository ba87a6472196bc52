// The statuses of RFC 8555 (section 7.1.6) and the transitions between them.
// An order stores only what it alone knows (its finalization); pending, ready
// and invalid-because-an-authorization-failed are read off its authorizations
// each time, so the two can never disagree. Expiry is a matter of the clock:
// it is applied when a status is read, never written.
#include <array>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

template <class E, size_t N>
std::string_view TextIn(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [e, text] : table) {
    if (e == value) return text;
  }
  return "invalid";  // unreachable: every enumerator is in its table
}

// The match is exact and case-sensitive; text outside the table gives nullopt, leaving the caller
// to decide what an unknown status means.
template <class E, size_t N>
std::optional<E> ParseIn(const std::array<std::pair<E, std::string_view>, N>& table,
                         std::string_view text) {
  for (const auto& [e, t] : table) {
    if (t == text) return e;
  }
  return std::nullopt;
}

// Each table serves both directions where a parser exists, so a status is parsed from the same
// text it is written as. The count must equal the rows: a larger one would add value-initialised
// rows, whose empty text ParseIn would accept.
constexpr std::array<std::pair<AccountStatus, std::string_view>, 3> kAccount = {{
    {AccountStatus::kValid, "valid"},
    {AccountStatus::kDeactivated, "deactivated"},
    {AccountStatus::kRevoked, "revoked"},
}};
constexpr std::array<std::pair<OrderStatus, std::string_view>, 5> kOrder = {{
    {OrderStatus::kPending, "pending"},
    {OrderStatus::kReady, "ready"},
    {OrderStatus::kProcessing, "processing"},
    {OrderStatus::kValid, "valid"},
    {OrderStatus::kInvalid, "invalid"},
}};
constexpr std::array<std::pair<AuthzStatus, std::string_view>, 6> kAuthz = {{
    {AuthzStatus::kPending, "pending"},
    {AuthzStatus::kValid, "valid"},
    {AuthzStatus::kInvalid, "invalid"},
    {AuthzStatus::kDeactivated, "deactivated"},
    {AuthzStatus::kExpired, "expired"},
    {AuthzStatus::kRevoked, "revoked"},
}};
constexpr std::array<std::pair<ChallengeStatus, std::string_view>, 4> kChallenge = {{
    {ChallengeStatus::kPending, "pending"},
    {ChallengeStatus::kProcessing, "processing"},
    {ChallengeStatus::kValid, "valid"},
    {ChallengeStatus::kInvalid, "invalid"},
}};
constexpr std::array<std::pair<ChallengeType, std::string_view>, 3> kType = {{
    {ChallengeType::kHttp01, "http-01"},
    {ChallengeType::kTlsAlpn01, "tls-alpn-01"},
    {ChallengeType::kDns01, "dns-01"},
}};

}  // namespace

std::string_view Text(AccountStatus s) { return TextIn(kAccount, s); }
std::string_view Text(OrderStatus s) { return TextIn(kOrder, s); }
std::string_view Text(AuthzStatus s) { return TextIn(kAuthz, s); }
std::string_view Text(ChallengeStatus s) { return TextIn(kChallenge, s); }
std::string_view Text(ChallengeType t) { return TextIn(kType, t); }
std::optional<AccountStatus> ParseAccountStatus(std::string_view t) { return ParseIn(kAccount, t); }
std::optional<AuthzStatus> ParseAuthzStatus(std::string_view t) { return ParseIn(kAuthz, t); }
std::optional<ChallengeStatus> ParseChallengeStatus(std::string_view t) {
  return ParseIn(kChallenge, t);
}
std::optional<ChallengeType> ParseChallengeType(std::string_view t) { return ParseIn(kType, t); }

// Only pending and valid can expire; the other statuses are final and stay as stored. The expiry
// second itself is already too late: with expires = 1000, a pending authorization is pending at
// 999 and expired at 1000.
AuthzStatus StatusOf(const Authz& a, int64_t now) {
  const bool live = a.status == AuthzStatus::kPending || a.status == AuthzStatus::kValid;
  return live && now >= a.expires ? AuthzStatus::kExpired : a.status;
}

OrderStatus StatusOf(const Order& o, const AuthzList& authzs, int64_t now) {
  // A finalization that has begun or ended decides alone, before the clock and the authorizations
  // are looked at. An issued order therefore stays valid after it expires or after one of its
  // authorizations is deactivated.
  switch (o.finalization) {
    case Finalization::kDone:
      return OrderStatus::kValid;
    case Finalization::kFailed:
      return OrderStatus::kInvalid;
    case Finalization::kProcessing:
      return OrderStatus::kProcessing;
    case Finalization::kNone:
      break;
  }
  // A shorter list means an authorization could not be supplied: with 3 ids and 2 entries the loop
  // below would see nothing wrong and might call the order ready.
  if (now >= o.expires || authzs.size() != o.authzIds.size()) return OrderStatus::kInvalid;
  bool pending = false;
  for (const Authz* a : authzs) {
    switch (StatusOf(*a, now)) {
      case AuthzStatus::kValid:
        break;
      case AuthzStatus::kPending:
        pending = true;
        break;
      // One failed, expired, deactivated or revoked authorization settles the order at once, even
      // when others are still pending.
      default:
        return OrderStatus::kInvalid;
    }
  }
  return pending ? OrderStatus::kPending : OrderStatus::kReady;
}

// Tests the causes in the order StatusOf does, so the reason given matches the status. The stored
// error applies only to a failed finalization; the other reasons are worked out anew on each call.
std::optional<Problem> WhyInvalid(const Order& o, const AuthzList& authzs, int64_t now) {
  if (StatusOf(o, authzs, now) != OrderStatus::kInvalid) return std::nullopt;
  if (o.finalization == Finalization::kFailed) return o.error;
  if (now >= o.expires) return Problem{403, "unauthorized", "the order expired"};
  for (const Authz* a : authzs) {
    const AuthzStatus s = StatusOf(*a, now);
    if (s != AuthzStatus::kValid && s != AuthzStatus::kPending) {
      return Problem{403, "unauthorized", "authorization for " + a->identifier.value + " failed"};
    }
  }
  // Reached only by elimination: the order is neither failed nor expired and no listed
  // authorization is bad, which leaves the count mismatch.
  return Problem{500, "serverInternal", "the order lost an authorization"};
}

// Claims the challenge for one validation: a second call finds it processing and returns false
// with nothing changed. The authorization itself stays pending meanwhile, so another of its
// challenges may start too.
bool OnValidationStart(const Authz& a, Challenge& c, int64_t now) {
  if (StatusOf(a, now) != AuthzStatus::kPending || c.status != ChallengeStatus::kPending) {
    return false;
  }
  c.status = ChallengeStatus::kProcessing;
  return true;
}

// Undoes OnValidationStart without recording a result, so the challenge can be started again.
bool OnValidationRefused(Challenge& c) {
  if (c.status != ChallengeStatus::kProcessing) return false;
  c.status = ChallengeStatus::kPending;
  return true;
}

bool OnValidationEnd(Authz& a, Challenge& c, bool valid, std::optional<Problem> error,
                     int64_t now) {
  // Only the validation that set it processing settles it.
  if (c.status != ChallengeStatus::kProcessing) return false;
  c.status = valid ? ChallengeStatus::kValid : ChallengeStatus::kInvalid;
  if (valid) c.validated = now;
  c.error = std::move(error);
  // The authorization moves only while it is still pending. If http-01 has made it valid and
  // dns-01 then fails, dns-01 becomes invalid but the authorization stays valid; one that expired
  // or was deactivated during the validation is not revived by a late success.
  if (StatusOf(a, now) == AuthzStatus::kPending) {
    a.status = valid ? AuthzStatus::kValid : AuthzStatus::kInvalid;
  }
  return true;
}

// Judged by the effective status: an authorization stored as pending but past its expiry is
// refused and left as it is.
bool OnDeactivate(Authz& a, int64_t now) {
  const AuthzStatus s = StatusOf(a, now);
  if (s != AuthzStatus::kPending && s != AuthzStatus::kValid) return false;
  a.status = AuthzStatus::kDeactivated;
  return true;
}

// Setting processing makes StatusOf stop answering ready, so a repeated start for the same order
// returns false.
bool OnFinalizeStart(Order& o, const AuthzList& authzs, int64_t now) {
  if (StatusOf(o, authzs, now) != OrderStatus::kReady) return false;
  o.finalization = Finalization::kProcessing;
  return true;
}

bool OnFinalizeEnd(Order& o, const std::string& certId, std::optional<Problem> error) {
  if (o.finalization != Finalization::kProcessing) return false;
  if (!error) {
    o.finalization = Finalization::kDone;
    o.certId = certId;
  } else if (error->type == "badCSR") {
    // A bad CSR does not use up the order: with finalization back at none, StatusOf derives the
    // status again, giving ready while the authorizations hold, and the client can send another
    // CSR. The error is not kept in the order; any other error ends it for good.
    o.finalization = Finalization::kNone;
  } else {
    o.finalization = Finalization::kFailed;
    o.error = std::move(error);
  }
  return true;
}

// The index becomes one digit, so it must stay below 10, and SplitChallengeId takes only 0 to 2:
// index 1 appends "1" to the authorization's id.
std::string ChallengeId(const Authz& a, size_t index) {
  return a.id + static_cast<char>('0' + index);
}

std::optional<std::pair<std::string, size_t>> SplitChallengeId(std::string_view id) {
  // Authorization ids are RandomToken(16): 22 characters.
  if (id.size() != 23 || id.back() < '0' || id.back() > '2') return std::nullopt;
  return std::pair<std::string, size_t>(std::string(id.substr(0, 22)),
                                        static_cast<size_t>(id.back() - '0'));
}

}  // namespace vantro::acme::internal

// The ACME state machine as a table: from a fresh order with two
// authorizations, each case applies a sequence of events and states the
// statuses that result, including the edges the code names: deactivation
// while a validation runs, a refused CSR leaving the order ready, expiry of
// every kind of order. Then the store record of an order, both ways.
#include <gtest/gtest.h>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

// Time is a plain number passed into every call, so expiry is reached by assigning to it; no case
// sleeps or reads a real clock.
constexpr int64_t kStart = 1'000'000;

// One order with its two authorizations and the clock they are judged by. Each case builds its
// own, so no state passes from one row to the next.
struct World {
  Order order;
  std::vector<Authz> authzs;
  int64_t now = kStart;

  World() {
    order.id = "order";
    order.accountId = "account";
    order.expires = kStart + kOrderLifetime;
    for (const char* name : {"a.example.test", "b.example.test"}) {
      Authz a;
      // The ids are 22 times the name's first letter, all a's and all b's. The damage list in
      // OrderRecordBothWays searches the record for the b id literally, so the two must change
      // together.
      a.id = std::string(22, name[0]);
      a.accountId = order.accountId;
      a.orderId = order.id;
      a.identifier = {"dns", name};
      // Both authorizations share the order's expiry, so a single step of the clock expires all
      // three.
      a.expires = order.expires;
      a.challenges = {Challenge{ChallengeType::kHttp01, std::string(43, 't')},
                      Challenge{ChallengeType::kDns01, std::string(43, 'u')}};
      order.identifiers.push_back(a.identifier);
      order.authzIds.push_back(a.id);
      // The move comes last because the order takes its copies of the identifier and the id from
      // the same object first.
      authzs.push_back(std::move(a));
    }
  }
  // The list holds pointers into authzs, so it must not outlive this World or a change in the
  // vector's size. Callers build it anew for each call.
  AuthzList List() const { return {&authzs[0], &authzs[1]}; }
  // The order's status is worked out from the order, its authorizations and the time. That is why
  // a row can change status by moving the clock alone.
  OrderStatus Status() const { return StatusOf(order, List(), now); }
};

enum class Ev {
  kStart0,  // a challenge POST to authorization 0's first challenge
  kStart1,  // the same for authorization 1
  kValid0,  // that validation succeeds
  kValid1,
  kInvalid0,  // it fails
  kRefused0,  // the validation pool refused it
  kDeactivate0,
  kFinalize,  // finalize begins
  kIssued,    // ... and ends with a certificate
  kBadCsr,    // ... and ends with the CSR refused
  kFailed,    // ... and ends with a failure of the server's
  kExpire,    // the clock passes the order's expiry
};

// Plays one event and returns what the state function answered: true when the event took effect,
// false when it was refused. The table relies on this for rows such as a second POST, where the
// refusal shows in the result and the statuses stay as they were.
bool Apply(World& w, Ev e) {
  Authz& a0 = w.authzs[0];
  switch (e) {
    case Ev::kStart0:
      return OnValidationStart(a0, a0.challenges[0], w.now);
    case Ev::kStart1:
      return OnValidationStart(w.authzs[1], w.authzs[1].challenges[0], w.now);
    case Ev::kValid0:
      return OnValidationEnd(a0, a0.challenges[0], true, std::nullopt, w.now);
    case Ev::kValid1:
      return OnValidationEnd(w.authzs[1], w.authzs[1].challenges[0], true, std::nullopt, w.now);
    case Ev::kInvalid0:
      return OnValidationEnd(a0, a0.challenges[0], false,
                             Problem{403, "unauthorized", "wrong answer"}, w.now);
    case Ev::kRefused0:
      return OnValidationRefused(a0.challenges[0]);
    case Ev::kDeactivate0:
      return OnDeactivate(a0, w.now);
    case Ev::kFinalize:
      return OnFinalizeStart(w.order, w.List(), w.now);
    case Ev::kIssued:
      return OnFinalizeEnd(w.order, "0a1b", std::nullopt);
    case Ev::kBadCsr:
      // A refused CSR and a server failure go through the same call with an empty certificate id;
      // only the problem differs. The badCSR row expects the order to be ready again, the
      // serverInternal row expects it invalid.
      return OnFinalizeEnd(w.order, "", Problem{400, "badCSR", "names differ"});
    case Ev::kFailed:
      return OnFinalizeEnd(w.order, "", Problem{500, "serverInternal", "could not be issued"});
    case Ev::kExpire:
      // The clock lands exactly on the expiry, not beyond it. The expiry rows therefore also fix
      // the boundary: at now == expires an order that is pending or ready already counts as
      // expired.
      w.now = w.order.expires;
      return true;
  }
  return false;
}

using enum Ev;
using O = OrderStatus;
using A = AuthzStatus;
using C = ChallengeStatus;

// A row checks the order, authorization 0 and its first challenge. Authorization 1 is seen only
// through the order's status, as in "one of two valid", where the order stays pending because of
// it.
struct Case {
  const char* name;
  std::vector<Ev> events;
  bool lastApplies;  // what the last event returned
  O order;
  A authz0;
  C challenge0;
  const char* orderError = "";  // the invalid order's problem type, when it has one
};

// This must stand above kCases: both are built at start-up in the order they are defined, and the
// rows copy this vector.
const std::vector<Ev> kAllValid = {kStart0, kValid0, kStart1, kValid1};
// The first list is taken by value, so the shared prefix is never changed. Then(kAllValid,
// {kFinalize}) yields five events and leaves kAllValid with four.
std::vector<Ev> Then(std::vector<Ev> first, std::initializer_list<Ev> more) {
  first.insert(first.end(), more);
  return first;
}

// The authorization and challenge columns can part ways. With kStart0, kDeactivate0, kValid0 the
// last event still returns true and the challenge becomes valid, but the authorization stays
// deactivated and the order is invalid. Expiry likewise shows the authorization as expired while
// its challenge keeps its own status. An order that is processing or valid when the clock runs out
// is not ended by it: the last two rows both finish as valid with an expired authorization.
const Case kCases[] = {
    {"fresh", {}, true, O::kPending, A::kPending, C::kPending},
    {"validation running", {kStart0}, true, O::kPending, A::kPending, C::kProcessing},
    {"a second POST while it runs",
     {kStart0, kStart0},
     false,
     O::kPending,
     A::kPending,
     C::kProcessing},
    {"pool full: pending again, and may be posted again",
     {kStart0, kRefused0, kStart0},
     true,
     O::kPending,
     A::kPending,
     C::kProcessing},
    {"one of two valid", {kStart0, kValid0}, true, O::kPending, A::kValid, C::kValid},
    {"all valid: ready", kAllValid, true, O::kReady, A::kValid, C::kValid},
    {"failed validation ends the order",
     {kStart0, kInvalid0},
     true,
     O::kInvalid,
     A::kInvalid,
     C::kInvalid,
     "unauthorized"},
    {"an outcome without a running validation",
     {kValid0},
     false,
     O::kPending,
     A::kPending,
     C::kPending},
    {"deactivated while its validation runs: stays deactivated",
     {kStart0, kDeactivate0, kValid0},
     true,
     O::kInvalid,
     A::kDeactivated,
     C::kValid,
     "unauthorized"},
    {"deactivating a valid authorization",
     {kStart0, kValid0, kDeactivate0},
     true,
     O::kInvalid,
     A::kDeactivated,
     C::kValid,
     "unauthorized"},
    {"deactivating twice",
     {kDeactivate0, kDeactivate0},
     false,
     O::kInvalid,
     A::kDeactivated,
     C::kPending,
     "unauthorized"},
    {"a challenge of a deactivated authorization",
     {kDeactivate0, kStart0},
     false,
     O::kInvalid,
     A::kDeactivated,
     C::kPending,
     "unauthorized"},
    {"finalize before ready",
     {kStart0, kValid0, kFinalize},
     false,
     O::kPending,
     A::kValid,
     C::kValid},
    {"finalize begins", Then(kAllValid, {kFinalize}), true, O::kProcessing, A::kValid, C::kValid},
    {"finalize twice at once", Then(kAllValid, {kFinalize, kFinalize}), false, O::kProcessing,
     A::kValid, C::kValid},
    {"a refused CSR leaves the order ready", Then(kAllValid, {kFinalize, kBadCsr}), true, O::kReady,
     A::kValid, C::kValid},
    {"... for a better CSR", Then(kAllValid, {kFinalize, kBadCsr, kFinalize, kIssued}), true,
     O::kValid, A::kValid, C::kValid},
    {"issued", Then(kAllValid, {kFinalize, kIssued}), true, O::kValid, A::kValid, C::kValid},
    {"a failure of the server's ends the order", Then(kAllValid, {kFinalize, kFailed}), true,
     O::kInvalid, A::kValid, C::kValid, "serverInternal"},
    {"finalize after it was issued", Then(kAllValid, {kFinalize, kIssued, kFinalize}), false,
     O::kValid, A::kValid, C::kValid},
    {"an end without a beginning", Then(kAllValid, {kIssued}), false, O::kReady, A::kValid,
     C::kValid},
    {"a pending order expires",
     {kExpire},
     true,
     O::kInvalid,
     A::kExpired,
     C::kPending,
     "unauthorized"},
    {"a ready order expires", Then(kAllValid, {kExpire}), true, O::kInvalid, A::kExpired, C::kValid,
     "unauthorized"},
    {"no validation starts after expiry",
     {kExpire, kStart0},
     false,
     O::kInvalid,
     A::kExpired,
     C::kPending,
     "unauthorized"},
    {"a validation ending after expiry leaves it expired",
     {kStart0, kExpire, kValid0},
     true,
     O::kInvalid,
     A::kExpired,
     C::kValid,
     "unauthorized"},
    {"no deactivation after expiry",
     {kExpire, kDeactivate0},
     false,
     O::kInvalid,
     A::kExpired,
     C::kPending,
     "unauthorized"},
    {"no finalize after expiry", Then(kAllValid, {kExpire, kFinalize}), false, O::kInvalid,
     A::kExpired, C::kValid, "unauthorized"},
    {"a valid order stays valid", Then(kAllValid, {kFinalize, kIssued, kExpire}), true, O::kValid,
     A::kExpired, C::kValid},
    {"issuance running at expiry completes", Then(kAllValid, {kFinalize, kExpire, kIssued}), true,
     O::kValid, A::kExpired, C::kValid},
};

TEST(AcmeStates, TransitionTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    // Starting from true gives the row without events, "fresh", a defined result to compare.
    bool last = true;
    for (Ev e : c.events) last = Apply(w, e);
    EXPECT_EQ(last, c.lastApplies);
    // Statuses are compared as words so that a failure prints readable names.
    EXPECT_EQ(Text(w.Status()), Text(c.order));
    EXPECT_EQ(Text(StatusOf(w.authzs[0], w.now)), Text(c.authz0));
    EXPECT_EQ(Text(w.authzs[0].challenges[0].status), Text(c.challenge0));
    auto error = WhyInvalid(w.order, w.List(), w.now);
    // A missing reason counts as the empty string, so rows that name no problem type also assert
    // that none is reported.
    EXPECT_EQ(error ? error->type : "", c.orderError);
  }
}

TEST(AcmeStates, WhyAnOrderIsInvalid) {
  World failed;
  ASSERT_TRUE(Apply(failed, kStart0));
  ASSERT_TRUE(Apply(failed, kInvalid0));
  // The detail must name the identifier that failed, here that of authorization 0. The two checks
  // below cover the other sources of a reason: the clock, and the problem handed to OnFinalizeEnd.
  EXPECT_EQ(WhyInvalid(failed.order, failed.List(), failed.now)->detail,
            "authorization for a.example.test failed");
  World expired;
  Apply(expired, kExpire);
  EXPECT_EQ(WhyInvalid(expired.order, expired.List(), expired.now)->detail, "the order expired");
  World broken;
  for (Ev e : Then(kAllValid, {kFinalize, kFailed})) Apply(broken, e);
  EXPECT_EQ(WhyInvalid(broken.order, broken.List(), broken.now)->detail, "could not be issued");
}

TEST(AcmeStates, WordsBothWays) {
  for (auto s : {AccountStatus::kValid, AccountStatus::kDeactivated, AccountStatus::kRevoked}) {
    EXPECT_EQ(ParseAccountStatus(Text(s)), s);
  }
  // This includes kRevoked, which no row of the table reaches, so its word is checked here only.
  for (auto s : {A::kPending, A::kValid, A::kInvalid, A::kDeactivated, A::kExpired, A::kRevoked}) {
    EXPECT_EQ(ParseAuthzStatus(Text(s)), s);
  }
  for (auto s : {C::kPending, C::kProcessing, C::kValid, C::kInvalid}) {
    EXPECT_EQ(ParseChallengeStatus(Text(s)), s);
  }
  for (auto t : {ChallengeType::kHttp01, ChallengeType::kTlsAlpn01, ChallengeType::kDns01}) {
    EXPECT_EQ(ParseChallengeType(Text(t)), t);
  }
  EXPECT_EQ(Text(O::kReady), "ready");
  // Parsing is exact: another letter case, an empty text or an unknown word gives no value rather
  // than a default.
  EXPECT_FALSE(ParseAuthzStatus("Valid"));
  EXPECT_FALSE(ParseChallengeStatus(""));
  EXPECT_FALSE(ParseChallengeType("http-02"));
}

// What a restart reads back is what was running: every state of the table
// above survives its record, and a damaged record is refused whole.
TEST(AcmeStates, OrderRecordBothWays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    for (Ev e : c.events) (void)Apply(w, e);
    // The status after decoding would differ from the running one, so the comparison below cannot
    // hold for rows such as "finalize begins".
    if (w.order.finalization == Finalization::kProcessing) continue;  // kept as ready
    auto back = DecodeOrderRecord(w.order.id, EncodeOrderRecord(w.order, w.authzs));
    ASSERT_TRUE(back);
    // These names refer into back itself, so the pointers in the list below stay good as long as
    // back lives.
    auto& [order, authzs] = *back;
    ASSERT_EQ(authzs.size(), 2u);
    AuthzList list = {&authzs[0], &authzs[1]};
    EXPECT_EQ(Text(StatusOf(order, list, w.now)), Text(w.Status()));
    EXPECT_EQ(order.authzIds, w.order.authzIds);
    EXPECT_EQ(order.certId, w.order.certId);
    EXPECT_EQ(authzs[0].orderId, w.order.id);
    EXPECT_EQ(authzs[0].identifier, w.authzs[0].identifier);
    EXPECT_EQ(Text(authzs[0].status), Text(w.authzs[0].status));
    EXPECT_EQ(authzs[0].challenges[0].token, w.authzs[0].challenges[0].token);
    EXPECT_EQ(Text(authzs[0].challenges[0].status), Text(w.authzs[0].challenges[0].status));
    // Only the presence of an error is compared, here and for the order's reason below, not its
    // text.
    EXPECT_EQ(authzs[0].challenges[0].error.has_value(),
              w.authzs[0].challenges[0].error.has_value());
    EXPECT_EQ(WhyInvalid(order, list, w.now).has_value(),
              WhyInvalid(w.order, w.List(), w.now).has_value());
  }
  World w;
  // This is the same state as the "fresh" row, which decoded in the loop above, so a refusal below
  // comes from the damage alone.
  const std::string good = EncodeOrderRecord(w.order, w.authzs);
  // Each entry replaces the first match of one piece of the good record. Most keep the JSON well
  // formed and spoil its meaning: the expiry entry puts a string under "expires" and moves the
  // number to another key. The last one drops a closing brace.
  struct Damage {
    const char* what;
    std::string from, to;
  } damages[] = {
      {"unknown status", "\"status\":\"pending\"", "\"status\":\"waiting\""},
      {"unknown challenge type", "\"http-01\"", "\"http-99\""},
      {"expiry not a number", "\"expires\":", "\"expires\":\"x\",\"e\":"},
      {"an account id with a slash", "\"account\":\"account\"", "\"account\":\"../x\""},
      {"an authorization missing", "},{\"id\":\"bbbbbbbbbbbbbbbbbbbbbb\"", "},{\"i\":\"\""},
      {"truncated", "]}", "]"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::string text = good;
    const size_t at = text.find(d.from);
    // If the encoder's wording changes, the piece is no longer found; the test then stops here and
    // prints the record, before replace would throw on npos.
    ASSERT_NE(at, std::string::npos) << good;
    // Only the first match changes. One unknown status is enough to refuse a record whose other
    // statuses are all still good.
    text.replace(at, d.from.size(), d.to);
    EXPECT_FALSE(DecodeOrderRecord("order", text));
  }
}

}  // namespace
}  // namespace vantro::acme::internal

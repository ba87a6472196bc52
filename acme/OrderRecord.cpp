// An order and its authorizations as one record of the store (JSON), so an
// order in progress survives a restart and answers as before. Everything an
// answer shows is kept; what is derived (the order's status, expiry) is not.
// A record that does not read back whole is refused, never half-loaded.
#include <boost/json/serialize.hpp>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

// Turns an order with its authorizations into one line of JSON and rebuilds both from that text.
// Encoding nests challenges inside authorizations inside the order; decoding goes down the same
// levels, and a failure at a lower level makes the whole decode return nullopt. The order's id is
// not in the text, so the caller supplies it when decoding. The order's own fields have to be read
// first, because each authorization copies its account, order id and expiry from them.
boost::json::object IdentifierJson(const Identifier& id) {
  return {{"type", id.type}, {"value", id.value}};
}

std::optional<Identifier> IdentifierFrom(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto type = o.find("type"), value = o.find("value");
  if (type == o.end() || value == o.end() || !type->value().is_string() ||
      !value->value().is_string()) {
    return std::nullopt;
  }
  return Identifier{std::string(type->value().get_string()),
                    std::string(value->value().get_string())};
}

boost::json::object ProblemRecord(const Problem& p) {
  return {{"status", p.status}, {"type", p.type}, {"detail", p.detail}};
}

// All three members are required; a problem with only a status and a type gives nullopt, not a
// problem with an empty detail.
std::optional<Problem> ProblemFrom(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto status = o.find("status"), type = o.find("type"), detail = o.find("detail");
  if (status == o.end() || !status->value().is_int64() || type == o.end() ||
      !type->value().is_string() || detail == o.end() || !detail->value().is_string()) {
    return std::nullopt;
  }
  return Problem{static_cast<int>(status->value().get_int64()),
                 std::string(type->value().get_string()),
                 std::string(detail->value().get_string())};
}

// Readers that fail the whole record on the first wrong member.
struct Reader {
  // Only a reference, so the parsed JSON value must outlive the Reader and any array pointer taken
  // from it.
  const boost::json::object& o;
  // Goes from true to false and never back, so a caller can read several members in a row and test
  // once. Until that test passes, the values returned may be mere placeholders: an empty string, 0
  // or a null pointer.
  bool ok = true;
  std::string Str(std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) {
      ok = false;
      return {};
    }
    return std::string(it->value().get_string());
  }
  int64_t Int(std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_int64()) {
      ok = false;
      return 0;
    }
    return it->value().get_int64();
  }
  const boost::json::array* Array(std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_array()) {
      ok = false;
      return nullptr;
    }
    return &it->value().get_array();
  }
  // An absent member is fine and leaves `ok` alone; one that is present but malformed clears it.
  // The two cases both return nullopt, so only `ok` tells them apart.
  std::optional<Problem> OptionalProblem(std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    auto p = ProblemFrom(it->value());
    ok = ok && p.has_value();
    return p;
  }
};

// Reads all members first and judges them together. A missing type or status reaches its parser as
// an empty string, but the cleared `ok` refuses the challenge whatever the parser makes of it.
// "validated" is required even if no validation has happened, since the encoder writes it
// unconditionally.
std::optional<Challenge> ChallengeFrom(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Reader r{v.get_object()};
  Challenge c;
  auto type = ParseChallengeType(r.Str("type"));
  c.token = r.Str("token");
  auto status = ParseChallengeStatus(r.Str("status"));
  c.validated = r.Int("validated");
  c.error = r.OptionalProblem("error");
  if (!r.ok || !type || !status || !IsIdText(c.token)) return std::nullopt;
  c.type = *type;
  c.status = *status;
  return c;
}

std::optional<Authz> AuthzFrom(const boost::json::value& v, const Order& order) {
  if (!v.is_object()) return std::nullopt;
  Reader r{v.get_object()};
  Authz a;
  a.id = r.Str("id");
  // These three values are not stored per authorization. They come from the order, which
  // DecodeOrderRecord must have filled in before calling here.
  a.accountId = order.accountId;
  a.orderId = order.id;
  a.expires = order.expires;
  auto status = ParseAuthzStatus(r.Str("status"));
  auto identifier = r.o.find("identifier");
  auto wildcard = r.o.find("wildcard");
  const boost::json::array* challenges = r.Array("challenges");
  // Three is the most challenges NewAuthz creates for one identifier: HTTP, TLS-ALPN and DNS. The
  // size is read only after the null test.
  if (!r.ok || !status || a.id.size() != 22 || !IsIdText(a.id) || identifier == r.o.end() ||
      challenges == nullptr || challenges->size() > 3) {
    return std::nullopt;
  }
  auto id = IdentifierFrom(identifier->value());
  if (!id) return std::nullopt;
  a.identifier = std::move(*id);
  // The encoder writes "wildcard" only when it is true, so an absent member means false.
  a.wildcard = wildcard != r.o.end() && wildcard->value().is_bool() && wildcard->value().get_bool();
  a.status = *status;
  // The array order is kept because a challenge is addressed by its position in its authorization;
  // reordering would make existing challenge indexes point at another challenge.
  for (const auto& each : *challenges) {
    auto c = ChallengeFrom(each);
    if (!c) return std::nullopt;
    a.challenges.push_back(std::move(*c));
  }
  return a;
}

}  // namespace

std::string EncodeOrderRecord(const Order& o, const std::vector<Authz>& authzs) {
  boost::json::object j;
  j["account"] = o.accountId;
  j["accountCreatedAt"] = o.accountCreatedAt;
  j["expires"] = o.expires;
  boost::json::array ids;
  for (const Identifier& id : o.identifiers) ids.push_back(IdentifierJson(id));
  j["identifiers"] = std::move(ids);
  // At most one of the two outcomes is written. In any other state neither member appears, and the
  // order reads back with the default finalization, so a finalization still running is not carried
  // over a restart.
  if (o.finalization == Finalization::kDone) {
    j["certificate"] = o.certId;
  } else if (o.finalization == Finalization::kFailed && o.error) {
    j["error"] = ProblemRecord(*o.error);
  }
  boost::json::array list;
  for (const Authz& a : authzs) {
    boost::json::object aj;
    aj["id"] = a.id;
    aj["identifier"] = IdentifierJson(a.identifier);
    if (a.wildcard) aj["wildcard"] = true;
    aj["status"] = Text(a.status);
    boost::json::array cs;
    for (const Challenge& c : a.challenges) {
      boost::json::object cj;
      cj["type"] = Text(c.type);
      cj["token"] = c.token;
      cj["status"] = Text(c.status);
      cj["validated"] = c.validated;
      // Left out when there is no error, which OptionalProblem accepts on reading.
      if (c.error) cj["error"] = ProblemRecord(*c.error);
      cs.push_back(std::move(cj));
    }
    aj["challenges"] = std::move(cs);
    list.push_back(std::move(aj));
  }
  j["authorizations"] = std::move(list);
  return boost::json::serialize(j) + "\n";
}

// Rebuilds the order under the given id and its authorizations in recorded order. Nothing is
// returned until the last authorization has been read, so a caller never sees a partial order.
std::optional<std::pair<Order, std::vector<Authz>>> DecodeOrderRecord(const std::string& id,
                                                                      std::string_view text) {
  auto v = ParseJson(text);
  if (!v || !v->is_object()) return std::nullopt;
  Reader r{v->get_object()};
  Order o;
  o.id = id;
  o.accountId = r.Str("account");
  o.accountCreatedAt = r.Int("accountCreatedAt");
  o.expires = r.Int("expires");
  const boost::json::array* ids = r.Array("identifiers");
  const boost::json::array* list = r.Array("authorizations");
  // `ok` is tested first because both array pointers are non-null only when it holds. CreateOrder
  // makes one authorization per identifier, so the counts must agree: three identifiers with two
  // authorizations are refused.
  if (!r.ok || !IsIdText(o.accountId) || ids->size() > kMaxIdentifiers ||
      list->size() != ids->size()) {
    return std::nullopt;
  }
  for (const auto& each : *ids) {
    auto identifier = IdentifierFrom(each);
    if (!identifier) return std::nullopt;
    o.identifiers.push_back(std::move(*identifier));
  }
  // The outcome is inferred from which member is present. A certificate takes precedence, and
  // "error" is looked at only without one.
  if (auto cert = r.o.find("certificate"); cert != r.o.end()) {
    if (!cert->value().is_string() || !IsIdText(cert->value().get_string())) return std::nullopt;
    o.finalization = Finalization::kDone;
    o.certId = std::string(cert->value().get_string());
  } else if (r.o.contains("error")) {
    o.error = r.OptionalProblem("error");
    // `ok` was true before this read, so a false value here means the error member itself is
    // malformed.
    if (!r.ok) return std::nullopt;
    o.finalization = Finalization::kFailed;
  }
  std::vector<Authz> authzs;
  for (const auto& each : *list) {
    auto a = AuthzFrom(each, o);
    if (!a) return std::nullopt;
    // The list of ids is rebuilt from the authorizations, as the record has no separate copy. The
    // id is taken before the next line moves the authorization away.
    o.authzIds.push_back(a->id);
    authzs.push_back(std::move(*a));
  }
  return std::pair(std::move(o), std::move(authzs));
}

}  // namespace vantro::acme::internal

// newOrder (RFC 8555, section 7.4), the order resource, finalize and the
// certificate download (section 7.4.2: the leaf, then the intermediate; the
// root is what clients trust).
#include <algorithm>

#include "acme/internal.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::acme::internal {
namespace {

// Answers the requests on orders and certificates. Each handler authenticates the caller first and
// turns a failed step into a problem document. Orders are looked up or changed through the order
// table, which returns a view with the computed status, and that view is rendered as JSON with
// absolute links. Finalizing is the one operation with a claim: once BeginFinalize succeeds, each
// way out has to pass through EndFinalize before answering, or the order would stay claimed.
boost::json::array IdentifiersJson(const std::vector<Identifier>& ids) {
  boost::json::array a;
  for (const Identifier& id : ids)
    a.push_back(boost::json::object{{"type", id.type}, {"value", id.value}});
  return a;
}

void SendOrder(http::ResponseWriter& w, http::Request& r, int status, const OrderView& o) {
  w.Header().Set("Location", AcmeUrl(r, "order/" + o.order.id));
  // Only these two states can change without a further finalize request, so only they tell the
  // client when to ask again.
  if (o.status == OrderStatus::kPending || o.status == OrderStatus::kProcessing) {
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  }
  SendJson(w, r, status, OrderJson(r, o));
}

// An order of the caller's, or the problem to answer.
Answer<OrderView> OwnOrder(const Caller& c, std::string_view id) {
  auto o = FindOrder(id);
  if (!o) {
    // The lifetime is in seconds, so dividing by 3600 gives whole hours: 7200 would read as 2.
    // Expired orders are dropped during lookup and get this same answer.
    return Refuse(404, "malformed",
                  "no such order (orders end " + std::to_string(kOrderLifetime / 3600) +
                      " hours after they were made)");
  }
  // Relies on the caller having an account, which is why the handlers ask Authenticate for
  // Signer::kKid.
  if (o->order.accountId != c.account->id)
    return Refuse(403, "unauthorized", "this order belongs to another account");
  return *o;
}

}  // namespace

boost::json::object OrderJson(const http::Request& r, const OrderView& view) {
  const Order& o = view.order;
  boost::json::object j;
  j["status"] = Text(view.status);
  j["expires"] = Rfc3339(o.expires);
  j["identifiers"] = IdentifiersJson(o.identifiers);
  boost::json::array authz;
  for (const auto& a : o.authzIds) authz.emplace_back(AcmeUrl(r, "authz/" + a));
  j["authorizations"] = std::move(authz);
  j["finalize"] = AcmeUrl(r, "finalize/" + o.id);
  // The certificate id stays empty until finalization succeeds, so the link appears only when
  // there is something to download.
  if (!o.certId.empty()) j["certificate"] = AcmeUrl(r, "cert/" + o.certId);
  if (view.error) j["error"] = ProblemJson(*view.error);
  return j;
}

void ServeNewOrder(http::ResponseWriter& w, http::Request& r, const Issuer& issuer) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  auto payload = PayloadObject(*caller);
  if (!payload) return SendProblem(w, r, payload.error());
  auto list = payload->find("identifiers");
  if (list == payload->end() || !list->value().is_array() || list->value().get_array().empty()) {
    return SendProblem(w, r, Problem{400, "malformed", "an order needs a list of identifiers"});
  }
  // Counted before duplicates are removed, so repeated names use up the limit too. Checking here
  // also bounds the work of the loop below.
  if (list->value().get_array().size() > kMaxIdentifiers) {
    return SendProblem(w, r,
                       Problem{400, "rejectedIdentifier", "too many identifiers in one order"});
  }
  // Refused outright, so a client isn't left believing that its requested dates were applied.
  if (payload->contains("notBefore") || payload->contains("notAfter")) {
    return SendProblem(w, r, Problem{400, "malformed", "this server chooses the validity itself"});
  }
  std::vector<Identifier> ids;
  for (const auto& v : list->value().get_array()) {
    auto id = CheckIdentifier(v, issuer.domains);
    if (!id) return SendProblem(w, r, id.error());
    ids.push_back(std::move(*id));
  }
  // std::unique drops only adjacent duplicates, hence the sort: b, a, b becomes a, b. The order
  // matters later as well, because ServeFinalize compares this list element by element with the
  // names of the CSR.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto order = CreateOrder(*caller->account, std::move(ids));
  if (!order) return SendProblem(w, r, order.error());
  SendOrder(w, r, 201, *order);
}

void ServeOrder(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  auto order = OwnOrder(*caller, id);
  if (!order) return SendProblem(w, r, order.error());
  SendOrder(w, r, 200, *order);
}

void ServeFinalize(http::ResponseWriter& w, http::Request& r, std::string_view id,
                   const Issuer& issuer) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  auto order = OwnOrder(*caller, id);
  if (!order) return SendProblem(w, r, order.error());
  // The payload and its encoding are checked before the order is claimed, so a request that fails
  // here leaves the order as it was and can be sent again.
  auto payload = PayloadObject(*caller);
  if (!payload) return SendProblem(w, r, payload.error());
  auto csrField = payload->find("csr");
  if (csrField == payload->end() || !csrField->value().is_string()) {
    return SendProblem(w, r, Problem{400, "malformed", "finalize needs a csr"});
  }
  auto der = Base64UrlDecode(csrField->value().get_string());
  if (!der) return SendProblem(w, r, Problem{400, "badCSR", "the csr is not base64url"});
  const std::string orderId = order->order.id;
  // Decided under the table's lock on the order's current state, not on the view fetched above,
  // which may be out of date by now.
  if (!BeginFinalize(orderId)) {
    return SendProblem(w, r,
                       Problem{403, "orderNotReady",
                               "the order is " + std::string(Text(order->status)) + ", not ready"});
  }
  // From here on the attempt is the audit log's: the order was the caller's and ready.
  const std::string auditName = AuditName(order->order.identifiers, caller->account->id);
  auto csr = ParseCsr(*der);
  // Vectors differ if any element or the length differs: an order for a and b with a CSR for a
  // alone is refused. The result is replaced by an error so that both kinds of bad CSR take the
  // same path below.
  if (csr && csr->names != order->order.identifiers) {
    csr = Refuse(400, "badCSR", "the CSR's names differ from the order's identifiers");
  }
  if (!csr) {
    // EndFinalize decides what the error means for the order: it may be recorded as failed, or
    // become ready for another attempt.
    EndFinalize(orderId, "", csr.error());
    AuditClient(r, "acme.issue", auditName, "", &csr.error());
    return SendProblem(w, r, csr.error());
  }
  auto issued = IssueLeaf(issuer, *csr, CrlUrl(r));
  // Storing is tried only if signing succeeded, and `stored` carries the failure of either step. A
  // certificate that could not be stored is therefore not announced to the client.
  Result<void> stored =
      issued ? StoreIssued(*issued, caller->account->id, csr->names) : Fail(issued.error());
  if (!stored) {
    log::Printf("acme: issuance failed: " + stored.error());
    // The client gets a general message; the actual cause goes to the log only.
    Problem p{500, "serverInternal", "the certificate could not be issued"};
    EndFinalize(orderId, "", p);
    AuditClient(r, "acme.issue", auditName, "", &p);
    return SendProblem(w, r, p);
  }
  EndFinalize(orderId, issued->serialHex, std::nullopt);
  AuditClient(r, "acme.issue", auditName, issued->serialHex, nullptr);
  // The earlier view predates the certificate, so the order is fetched again to include its new
  // status and link. If it has expired in the meantime, the earlier view is sent instead.
  auto done = FindOrder(orderId);
  SendOrder(w, r, 200, done ? *done : *order);
}

void ServeCertificate(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  auto path = AcmePath("certs/" + std::string(id) + ".pem");
  auto chain = path ? utils::ReadWholeFile(*path) : Result<std::string>(Fail(path.error()));
  // A path that cannot be built and a file that cannot be read both end in this 404.
  if (!chain) return SendProblem(w, r, Problem{404, "malformed", "no such certificate"});
  SendAnswer(w, r, 200, "application/pem-certificate-chain", *chain);
}

}  // namespace vantro::acme::internal

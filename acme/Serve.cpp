// The /acme/ subtree: which resource a path names, which methods it takes,
// and the one gate in front of all of them (ACME enabled and unlocked).
#include "acme/acme.h"
#include "acme/internal.h"

namespace vantro::acme {

using namespace internal;

namespace {

// "order/ID" → "ID" when rest starts with the prefix.
std::optional<std::string_view> IdAfter(std::string_view rest, std::string_view prefix) {
  if (!rest.starts_with(prefix)) return std::nullopt;
  std::string_view id = rest.substr(prefix.size());
  // Text after the prefix that fails IsIdText counts as no match, so Serve tries its remaining
  // routes and ends at the 404.
  if (!IsIdText(id)) return std::nullopt;
  return id;
}

// Allow has to be set before SendProblem, which writes the status line and the body.
void MethodNotAllowed(http::ResponseWriter& w, http::Request& r, const char* allow) {
  w.Header().Set("Allow", allow);
  SendProblem(w, r, Problem{405, "malformed", "method " + r.method + " is not allowed here"});
}

}  // namespace

void Serve(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (!rest.starts_with("/acme/")) {
    SendProblem(w, r, Problem{404, "malformed", "no such resource"});
    return;
  }
  // Six is the length of "/acme/": "/acme/order/ID" becomes "order/ID", the form the routes below
  // compare against.
  rest.remove_prefix(6);

  // Obtained before any route is matched, so without an issuer even the directory and the nonce
  // answer with its problem.
  auto issuer = CurrentIssuer();
  if (!issuer) {
    SendProblem(w, r, issuer.error());
    return;
  }

  if (rest == "crl.der") {
    if (r.method != "GET" && r.method != "HEAD") return MethodNotAllowed(w, r, "GET, HEAD");
    return ServeCrl(w, r, *issuer);
  }
  if (rest.starts_with("renewal-info/")) {
    if (r.method != "GET" && r.method != "HEAD") return MethodNotAllowed(w, r, "GET, HEAD");
    // 13 is the length of "renewal-info/". The certID skips IdAfter; ServeRenewalInfo splits it at
    // the dot and decodes both halves itself.
    return ServeRenewalInfo(w, r, rest.substr(13), *issuer);
  }
  if (rest == "directory" || rest == "new-nonce") {
    if (r.method != "GET" && r.method != "HEAD") return MethodNotAllowed(w, r, "GET, HEAD");
    return rest == "directory" ? ServeDirectory(w, r) : ServeNewNonce(w, r);
  }
  // This stands ahead of the remaining routes, so a GET for an unknown path gets 405 with "Allow:
  // POST"; only a POST can reach the final 404.
  if (r.method != "POST") return MethodNotAllowed(w, r, "POST");
  if (rest == "new-account") return ServeNewAccount(w, r);
  if (rest == "new-order") return ServeNewOrder(w, r, *issuer);
  if (rest == "revoke-cert") return ServeRevokeCert(w, r);
  if (rest == "key-change") return ServeKeyChange(w, r);
  // Tried before the plain account route. Cutting the 7 characters of "/orders" turns
  // "acct/ID/orders" into "acct/ID" for IdAfter. "acct/orders" is cut to "acct", which lacks the
  // prefix, so it falls through and "orders" is tried as an account id.
  if (rest.starts_with("acct/") && rest.ends_with("/orders")) {
    if (auto id = IdAfter(rest.substr(0, rest.size() - 7), "acct/"))
      return ServeAccountOrders(w, r, *id);
  }
  if (auto id = IdAfter(rest, "acct/")) return ServeAccount(w, r, *id);
  if (auto id = IdAfter(rest, "order/")) return ServeOrder(w, r, *id);
  if (auto id = IdAfter(rest, "finalize/")) return ServeFinalize(w, r, *id, *issuer);
  if (auto id = IdAfter(rest, "cert/")) return ServeCertificate(w, r, *id);
  if (auto id = IdAfter(rest, "authz/")) return ServeAuthz(w, r, *id);
  if (auto id = IdAfter(rest, "chall/")) return ServeChallenge(w, r, *id);
  SendProblem(w, r, Problem{404, "malformed", "no such resource"});
}

}  // namespace vantro::acme

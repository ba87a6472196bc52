// The directory (RFC 8555, section 7.1.1) and newNonce (section 7.2: HEAD
// answers 200, GET 204, neither may be cached).
#include "acme/internal.h"

namespace vantro::acme::internal {

void ServeDirectory(http::ResponseWriter& w, http::Request& r) {
  // Every client starts here: one that reaches the server by a name it is not
  // known as learns why, instead of URLs that name another place.
  if (!KnowsHost(r)) {
    return SendProblem(w, r,
                       Problem{421, "malformed",
                               "this server is not known by the Host of the request; "
                               "set PUBLIC_URL or ALLOWED_HOSTS"});
  }
  boost::json::object d;
  d["newNonce"] = AcmeUrl(r, "new-nonce");
  d["newAccount"] = AcmeUrl(r, "new-account");
  d["newOrder"] = AcmeUrl(r, "new-order");
  d["revokeCert"] = AcmeUrl(r, "revoke-cert");
  d["keyChange"] = AcmeUrl(r, "key-change");
  d["renewalInfo"] = AcmeUrl(r, "renewal-info");
  boost::json::object meta;
  meta["externalAccountRequired"] = EabRequired();
  d["meta"] = std::move(meta);
  SendJson(w, r, 200, d);
}

void ServeNewNonce(http::ResponseWriter& w, http::Request& r) {
  SendAnswer(w, r, r.method == "HEAD" ? 200 : 204, "", "");
}

}  // namespace vantro::acme::internal

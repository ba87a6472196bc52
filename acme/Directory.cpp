// The directory (RFC 8555, section 7.1.1) and newNonce (section 7.2: HEAD
// answers 200, GET 204, neither may be cached).
#include "acme/internal.h"

namespace vantro::acme::internal {

void ServeDirectory(http::ResponseWriter& w, http::Request& r) {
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
  CommonHeaders(w, r);
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(r.method == "HEAD" ? 200 : 204);
}

}  // namespace vantro::acme::internal

// How every ACME answer is framed: absolute URLs, a fresh nonce on each
// answer (RFC 8555, section 6.5), the directory link (section 7.1), JSON and
// problem documents (section 6.7).
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "acme/internal.h"

namespace vantro::acme::internal {

std::string BaseUrl(const http::Request& r) {
  if (const char* publicUrl = std::getenv("PUBLIC_URL"); publicUrl != nullptr && *publicUrl) {
    std::string base = publicUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  const char* tls = std::getenv("ENABLE_TLS");
  const std::string scheme = tls != nullptr && std::string_view(tls) == "true" ? "https" : "http";
  return scheme + "://" + r.headers.Get("Host").value_or("localhost");
}

std::string AcmeUrl(const http::Request& r, std::string_view rest) {
  return BaseUrl(r) + "/acme/" + std::string(rest);
}

void CommonHeaders(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Replay-Nonce", IssueNonce());
  w.Header().Add("Link", "<" + AcmeUrl(r, "directory") + ">;rel=\"index\"");
  w.Header().Set("Cache-Control", "no-store");
}

void SendJson(http::ResponseWriter& w, const http::Request& r, int status,
              const boost::json::value& body) {
  CommonHeaders(w, r);
  std::string text = boost::json::serialize(body);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(text);
}

boost::json::object ProblemJson(const Problem& p) {
  boost::json::object o;
  o["type"] = "urn:ietf:params:acme:error:" + p.type;
  o["detail"] = p.detail;
  o["status"] = p.status;
  return o;
}

void SendProblem(http::ResponseWriter& w, const http::Request& r, const Problem& p) {
  CommonHeaders(w, r);
  std::string text = boost::json::serialize(ProblemJson(p));
  w.Header().Set("Content-Type", "application/problem+json");
  w.Header().Set("Content-Length", std::to_string(text.size()));
  // A minute unless the refusal knows better (a full validation queue frees
  // up within seconds).
  if ((p.status == 503 || p.type == "rateLimited") && !w.Header().Has("Retry-After")) {
    w.Header().Set("Retry-After", "60");
  }
  w.WriteHeader(p.status);
  if (r.method != "HEAD") w.Write(text);
}

}  // namespace vantro::acme::internal

// How every ACME answer is framed: absolute URLs, a fresh nonce on each
// answer (RFC 8555, section 6.5), the directory link (section 7.1), JSON and
// problem documents (section 6.7).
//
// The URLs' base comes from PUBLIC_URL, or, when it is empty, from the Host
// a request names, and then only from a host the server is known as (its
// Host allow-list): a leaf's CRL distribution point is built the same way,
// and a client must not be able to make it name a place of its choosing.
#include <atomic>
#include <boost/json/serialize.hpp>

#include "acme/acme.h"
#include "acme/internal.h"

namespace vantro::acme {
namespace {

std::atomic<HostCheck> gHostCheck{nullptr};

}  // namespace

void SetHostCheck(HostCheck check) { gHostCheck = check; }

}  // namespace vantro::acme

namespace vantro::acme::internal {
namespace {

struct HostPort {
  std::string host;  // lower case, IPv6 in brackets
  std::string port;  // digits, or empty
};

// A Host value made only of what a host and a port may hold; nullopt
// otherwise, so nothing else can reach a URL.
std::optional<HostPort> SplitHost(std::string_view value) {
  value = http::TrimOws(value);
  HostPort hp;
  std::string_view host = value, port;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    const std::string_view after = value.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    auto ip = CanonicalIp(host.substr(1, host.size() - 2));
    if (!ip) return std::nullopt;
    hp.host = "[" + *ip + "]";
  } else {
    if (const size_t colon = value.find(':'); colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    for (const char c : host) hp.host += static_cast<char>(std::tolower(c));
    if (hp.host.ends_with('.')) hp.host.pop_back();
    if (!IsHostName(hp.host) && !CanonicalIp(hp.host)) return std::nullopt;
  }
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  hp.port = std::string(port);
  return hp;
}

// The request's host when the server is known by it.
std::optional<HostPort> KnownHost(const http::Request& r) {
  auto hp = SplitHost(r.headers.Get("Host").value_or(""));
  const HostCheck check = gHostCheck.load();
  if (!hp || check == nullptr || !check(hp->host)) return std::nullopt;
  return hp;
}

crt::PublicBases Bases(const http::Request& r) {
  const auto settings = crt::PublicSettings::FromEnvironment();
  if (!settings.publicUrl.empty()) return crt::DerivePublicBases(settings);
  if (auto hp = KnownHost(r)) return crt::DerivePublicBases(settings, hp->host, hp->port);
  // Answers to a Host the server does not know name only itself; the
  // directory refuses such requests, and a POST signed for that Host fails
  // the url check.
  auto hp = SplitHost(r.headers.Get("Host").value_or(""));
  return crt::DerivePublicBases(settings, "localhost", hp ? hp->port : "");
}

}  // namespace

bool KnowsHost(const http::Request& r) {
  return !crt::PublicSettings::FromEnvironment().publicUrl.empty() || KnownHost(r).has_value();
}

std::string BaseUrl(const http::Request& r) { return Bases(r).acme; }

std::string CrlUrl(const http::Request& r) { return Bases(r).plain + "/acme/crl.der"; }

std::string AcmeUrl(const http::Request& r, std::string_view rest) {
  return BaseUrl(r) + "/acme/" + std::string(rest);
}

void CommonHeaders(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Replay-Nonce", IssueNonce());
  w.Header().Add("Link", "<" + AcmeUrl(r, "directory") + ">;rel=\"index\"");
  w.Header().Set("Cache-Control", "no-store");
}

void SendAnswer(http::ResponseWriter& w, const http::Request& r, int status,
                std::string_view contentType, std::string_view body, const char* retryAfter) {
  CommonHeaders(w, r);
  if (!contentType.empty()) w.Header().Set("Content-Type", std::string(contentType));
  w.Header().Set("Content-Length", std::to_string(body.size()));
  if (retryAfter != nullptr && !w.Header().Has("Retry-After")) {
    w.Header().Set("Retry-After", retryAfter);
  }
  w.WriteHeader(status);
  if (r.method != "HEAD" && !body.empty()) w.Write(body);
}

void SendJson(http::ResponseWriter& w, const http::Request& r, int status,
              const boost::json::value& body) {
  SendAnswer(w, r, status, "application/json", boost::json::serialize(body));
}

boost::json::object ProblemJson(const Problem& p) {
  boost::json::object o;
  o["type"] = "urn:ietf:params:acme:error:" + p.type;
  o["detail"] = p.detail;
  o["status"] = p.status;
  return o;
}

void SendProblem(http::ResponseWriter& w, const http::Request& r, const Problem& p) {
  // A minute unless the refusal knows better (a full validation queue frees
  // up within seconds).
  const bool later = p.status == 503 || p.type == "rateLimited";
  SendAnswer(w, r, p.status, "application/problem+json", boost::json::serialize(ProblemJson(p)),
             later ? "60" : nullptr);
}

}  // namespace vantro::acme::internal

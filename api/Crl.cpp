// /crl.der, /crl.pem and /api/crl: the root's current CRL, as signed, and
// when it runs out.
#include "api/api.h"
#include "api/json.h"
#include "ca/ca.h"
#include "crt/crt.h"

namespace vantro::api {
namespace {

// The stored CRL, or an answer already sent.
std::optional<crt::Bytes> StoredOrAnswer(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    http::Error(w, "Method not allowed", 405);
    return std::nullopt;
  }
  auto der = ca::LoadCrl(ca::Files(), ca::CrlOf::kRoot);
  if (!der) {
    http::Error(w, der.error(), 500);
    return std::nullopt;
  }
  if (!*der) {
    http::Error(w, "CRL not found", 404);
    return std::nullopt;
  }
  return std::move(**der);
}

void Send(http::ResponseWriter& w, std::string_view contentType, std::string_view body) {
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void CrlDer(http::ResponseWriter& w, http::Request& r) {
  auto der = StoredOrAnswer(w, r);
  if (!der) return;
  Send(w, "application/pkix-crl",
       std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
}

void CrlPem(http::ResponseWriter& w, http::Request& r) {
  auto der = StoredOrAnswer(w, r);
  if (!der) return;
  Send(w, "application/x-pem-file", crt::EncodePEM("X509 CRL", *der));
}

void CrlStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto der = ca::LoadCrl(ca::Files(), ca::CrlOf::kRoot);
  if (!der) return http::Error(w, der.error(), 500);
  // No CRL yet is a state of the store, not a failure: the page asks on
  // every visit.
  if (!*der) return Send(w, "application/json", "null");
  auto crl = crt::ParseCRL(**der);
  if (!crl) return http::Error(w, crl.error(), 500);
  json::Writer out;
  out.BeginObject();
  out.Key("nextUpdate");
  if (!out.Time(crl->nextUpdate)) return http::Error(w, "CRL time out of range", 500);
  out.Key("number").Int(crl->number);
  out.Key("revoked").Int(static_cast<int64_t>(crl->revoked.size()));
  out.Key("thisUpdate");
  if (!out.Time(crl->thisUpdate)) return http::Error(w, "CRL time out of range", 500);
  out.EndObject();
  Send(w, "application/json", out.str());
}

}  // namespace vantro::api

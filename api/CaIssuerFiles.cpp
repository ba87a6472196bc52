// /crl/ID.der and /ca/ID.crt: an issuing intermediate's CRL and certificate,
// the addresses its leaves name (public, and on the plain-HTTP listener too:
// a relying party fetches them before it trusts anything). The CRL is signed
// anew here when past half its week and the key is unlocked, so every
// fetch gets a current one.
#include <ctime>

#include "api/api.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

// ID from "/PREFIX/ID.SUFFIX", or "" when the path is not of that shape.
std::string IdOf(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return "";
  path.remove_prefix(prefix.size());
  path.remove_suffix(suffix.size());
  return std::string(path);
}

void Send(http::ResponseWriter& w, const http::Request& r, std::string_view type,
          const crt::Bytes& der) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Length", std::to_string(der.size()));
  w.Header().Set("Cache-Control", "max-age=60");
  w.WriteHeader(200);
  if (r.method != "HEAD") {
    w.Write(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  }
}

}  // namespace

void IntermediateCrl(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  const std::string id = IdOf(r.path, "/crl/", ".der");
  auto record = ca::Files().ReadIntermediate(id);
  if (!record) return http::Error(w, "CRL not found", 404);
  utils::Wipe(record->key);
  ca::RefreshIntermediateCrls(ca::Files(), static_cast<int64_t>(std::time(nullptr)));
  auto der = ca::LoadCrl(ca::Files(), ca::CrlOf::Intermediate(id));
  if (!der) return http::Error(w, der.error(), 500);
  if (!*der) return http::Error(w, "CRL not found", 404);
  Send(w, r, "application/pkix-crl", **der);
}

void IntermediateCert(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  const std::string id = IdOf(r.path, "/ca/", ".crt");
  auto record = ca::Files().ReadIntermediate(id);
  if (!record) return http::Error(w, "Certificate not found", 404);
  utils::Wipe(record->key);
  auto block = crt::DecodeFirstPEM(record->cert);
  if (!block) return http::Error(w, "the intermediate's certificate is damaged", 500);
  Send(w, r, "application/pkix-cert", block->bytes);
}

}  // namespace vantro::api

// /api/acme/enable: POST {"password": root password, "domains": [...]} makes
// (or unlocks) the online intermediate ACME issues from. GET tells the state.
// The answer carries the intermediate key's own password once, for
// ACME_KEY_PASSWORD_FILE (unattended start); it never opens the root key.
#include <openssl/crypto.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "acme/acme.h"
#include "acme/internal.h"
#include "api/api.h"
#include "api/json.h"

namespace vantro::api {
namespace {

constexpr size_t kMaxBody = 64 * 1024;

struct EnableRequest {
  std::string password;
  std::vector<std::string> domains;
  ~EnableRequest() { OPENSSL_cleanse(password.data(), password.size()); }
};

Result<void> Decode(http::Request& r, EnableRequest& out) {
  std::string body;
  char buf[4096];
  while (true) {
    auto n = r.body->Read(buf);
    if (!n) return Fail("the request body broke off", ErrorKind::kInvalidInput);
    if (*n == 0) break;
    if (body.size() + *n > kMaxBody)
      return Fail("the request body is too large", ErrorKind::kInvalidInput);
    body.append(buf, *n);
  }
  auto v = acme::internal::ParseJson(body);
  OPENSSL_cleanse(body.data(), body.size());
  if (!v || !v->is_object()) return Fail("the body is not a JSON object", ErrorKind::kInvalidInput);
  const auto& o = v->get_object();
  auto password = o.find("password");
  auto domains = o.find("domains");
  if (password == o.end() || !password->value().is_string()) {
    return Fail("password must be a string", ErrorKind::kInvalidInput);
  }
  if (domains == o.end() || !domains->value().is_array()) {
    return Fail("domains must be a list of names", ErrorKind::kInvalidInput);
  }
  out.password = std::string(password->value().get_string());
  for (const auto& d : domains->value().get_array()) {
    if (!d.is_string()) return Fail("domains must be a list of names", ErrorKind::kInvalidInput);
    out.domains.emplace_back(d.get_string());
  }
  return {};
}

}  // namespace

void AcmeEnable(http::ResponseWriter& w, http::Request& r) {
  json::Writer out;
  if (r.method == "GET") {
    out.BeginObject().Key("state").String(acme::State()).EndObject();
    w.Header().Set("Content-Type", "application/json");
    return w.Write(out.str());
  }
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  EnableRequest request;
  if (auto decoded = Decode(r, request); !decoded) return ErrorAnswer(w, decoded.error());
  auto outcome = acme::Enable(request.password, request.domains);
  if (!outcome) return ErrorAnswer(w, outcome.error());
  boost::json::object answer;
  answer["state"] = "ready";
  answer["created"] = outcome->created;
  boost::json::array domains;
  for (const auto& d : outcome->domains) domains.emplace_back(d);
  answer["domains"] = std::move(domains);
  answer["keyPassword"] = outcome->keyPassword;
  answer["intermediate"] = outcome->intermediatePem;
  std::string text = boost::json::serialize(answer);
  OPENSSL_cleanse(outcome->keyPassword.data(), outcome->keyPassword.size());
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(text);
  OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace vantro::api

namespace vantro::api {

// /api/acme/eab: POST makes a key for external account binding, shown once.
void AcmeEab(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  auto key = acme::CreateEabKey();
  if (!key) return ErrorAnswer(w, key.error());
  boost::json::object answer{{"kid", key->kid}, {"hmacKey", key->hmacKey}};
  std::string text = boost::json::serialize(answer);
  OPENSSL_cleanse(key->hmacKey.data(), key->hmacKey.size());
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(text);
  OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace vantro::api

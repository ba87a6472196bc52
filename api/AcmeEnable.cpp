// /api/acme/enable: POST {"password": root password, "domains": [...]} makes
// (or unlocks) the online intermediate ACME issues from. GET tells the state.
// The answer carries the intermediate key's own password once, for
// ACME_KEY_PASSWORD_FILE (unattended start); it never opens the root key.
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "acme/acme.h"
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

// A serial's decimal digits for the audit log, from its hex ("" when not hex).
std::string DecimalOfHex(const std::string& hex) {
  BIGNUM* bn = nullptr;
  if (hex.empty() || hex.size() > 64 ||
      BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(bn);
    return {};
  }
  char* text = BN_bn2dec(bn);
  std::string out = text != nullptr ? text : "";
  OPENSSL_free(text);
  BN_free(bn);
  return out;
}

// The one JSON value of a body, or nothing.
std::optional<boost::json::value> ParseBody(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The whole body, refused beyond kMaxBody.
Result<std::string> ReadBounded(http::Request& r) {
  std::string body;
  char buf[4096];
  while (true) {
    auto n = r.body->Read(buf);
    if (!n) return Fail("the request body broke off", ErrorKind::kInvalidInput);
    if (*n == 0) return body;
    if (body.size() + *n > kMaxBody) {
      OPENSSL_cleanse(body.data(), body.size());
      return Fail("the request body is too large", ErrorKind::kInvalidInput);
    }
    body.append(buf, *n);
  }
}

// A JSON answer that carries a secret shown once: never cached, and its text
// wiped once written.
void WriteSecretJson(http::ResponseWriter& w, const boost::json::object& answer) {
  std::string text = boost::json::serialize(answer);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(text);
  OPENSSL_cleanse(text.data(), text.size());
}

Result<void> Decode(http::Request& r, EnableRequest& out) {
  auto read = ReadBounded(r);
  if (!read) return Fail(read.error());
  std::string body = std::move(*read);
  auto v = ParseBody(body);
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

// The failure text the password throttle counts: a typed root password that
// did not open (acme answers that as forbidden), or nothing for a success.
template <class T>
PasswordOutcome AttemptOutcome(const Result<T>& outcome) {
  if (outcome) return PasswordOutcome::kRight;
  return outcome.error().kind() == ErrorKind::kForbidden ? PasswordOutcome::kWrong
                                                         : PasswordOutcome::kNotCounted;
}

}  // namespace

void AcmeEnable(http::ResponseWriter& answer, http::Request& r) {
  json::Writer out;
  if (r.method == "GET") {
    http::ResponseWriter& w = answer;
    out.BeginObject().Key("state").String(acme::State()).EndObject();
    w.Header().Set("Content-Type", "application/json");
    return w.Write(out.str());
  }
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "acme.enable");
  if (AnswerThrottled(w, r)) return;
  EnableRequest request;
  if (auto decoded = Decode(r, request); !decoded) return ErrorAnswer(w, decoded.error());
  auto outcome = acme::Enable(request.password, request.domains);
  CountPasswordAttempt(r, AttemptOutcome(outcome), "ACME enabling");
  if (!outcome) return ErrorAnswer(w, outcome.error());
  for (const auto& d : outcome->domains) w.name += (w.name.empty() ? "" : " ") + d;
  boost::json::object result;
  result["state"] = "ready";
  result["created"] = outcome->created;
  boost::json::array domains;
  for (const auto& d : outcome->domains) domains.emplace_back(d);
  result["domains"] = std::move(domains);
  result["keyPassword"] = outcome->keyPassword;
  result["intermediate"] = outcome->intermediatePem;
  OPENSSL_cleanse(outcome->keyPassword.data(), outcome->keyPassword.size());
  WriteSecretJson(w, result);
}

}  // namespace vantro::api

namespace vantro::api {

void AuditAcmeClient(const http::Request& r, std::string_view action, std::string_view name,
                     std::string_view serialHex, bool success, int status, std::string_view error) {
  const std::string serial = DecimalOfHex(std::string(serialHex));
  Audit(r, {.action = action,
            .name = name,
            .serial = serial,
            .success = success,
            .status = status,
            .error = error});
}

// /api/acme/keypassword: POST {"password": root password} answers the
// intermediate key's own password, for ACME_KEY_PASSWORD_FILE, unwrapped from
// its copy under the root password (PBKDF2, so on the work pool inside). Throttled
// and counted like every typed root password; never cached.
void AcmeKeyPassword(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "acme.keypassword");
  if (AnswerThrottled(w, r)) return;
  auto body = ReadBounded(r);
  if (!body) return ErrorAnswer(w, body.error());
  auto v = ParseBody(*body);
  OPENSSL_cleanse(body->data(), body->size());
  if (!v || !v->is_object() || !v->get_object().contains("password") ||
      !v->get_object().at("password").is_string()) {
    return ErrorAnswer(
        w, Error("the body must be {\"password\": the root password}", ErrorKind::kInvalidInput));
  }
  boost::json::string& typed = v->get_object().at("password").get_string();
  auto password = acme::KeyPassword(typed);
  OPENSSL_cleanse(typed.data(), typed.size());
  CountPasswordAttempt(r, AttemptOutcome(password), "ACME key password");
  if (!password) return ErrorAnswer(w, password.error());
  boost::json::object shown{{"keyPassword", *password}};
  OPENSSL_cleanse(password->data(), password->size());
  WriteSecretJson(w, shown);
  OPENSSL_cleanse(shown.at("keyPassword").get_string().data(),
                  shown.at("keyPassword").get_string().size());
}

// /api/acme/eab: POST makes a key for external account binding, shown once.
void AcmeEab(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "acme.eab");
  auto key = acme::CreateEabKey();
  if (!key) return ErrorAnswer(w, key.error());
  w.name = key->kid;
  boost::json::object made{{"kid", key->kid}, {"hmacKey", key->hmacKey}};
  OPENSSL_cleanse(key->hmacKey.data(), key->hmacKey.size());
  WriteSecretJson(w, made);
}

}  // namespace vantro::api

namespace vantro::api {

// /api/acme/certs: GET lists what ACME issued; POST {"serial"} revokes one.
void AcmeCerts(http::ResponseWriter& answer, http::Request& r) {
  if (r.method == "POST") {
    AuditedWriter w(answer, r, "acme.revoke");
    auto body = ReadBounded(r);
    auto v = body ? ParseBody(*body) : std::nullopt;
    if (!v || !v->is_object() || !v->get_object().contains("serial") ||
        !v->get_object().at("serial").is_string()) {
      return ErrorAnswer(w, Error("the body must be {\"serial\": hex}", ErrorKind::kInvalidInput));
    }
    const std::string hex(v->get_object().at("serial").get_string());
    w.serial = DecimalOfHex(hex);
    if (auto done = acme::RevokeIssued(hex); !done) {
      return ErrorAnswer(w, done.error());
    }
    w.Header().Set("Content-Type", "application/json");
    return w.Write(R"({"status":"revoked"})");
  }
  http::ResponseWriter& w = answer;
  if (r.method != "GET") return http::Error(w, "Method not allowed", 405);
  auto list = acme::ListIssued();
  if (!list) return ErrorAnswer(w, list.error());
  boost::json::array out;
  for (const auto& c : *list) {
    boost::json::array names;
    for (const auto& n : c.names) names.emplace_back(n);
    out.push_back(boost::json::object{{"serial", c.serial},
                                      {"account", c.account},
                                      {"names", std::move(names)},
                                      {"issuedAt", c.issuedAt},
                                      {"notAfter", c.notAfter},
                                      {"revoked", c.revoked}});
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write(boost::json::serialize(out));
}

}  // namespace vantro::api

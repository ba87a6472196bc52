// /api/ssh/sign: POST {"publicKey", "kind", "principals", "validityhours",
// "keyId"} answers {"certificate": the OpenSSH certificate line, "serial":
// decimal}. Audited as "ssh.sign" under the certificate's key id, like every
// issuance.
#include <boost/json/object.hpp>

#include "api/api.h"
#include "api/internal.h"
#include "api/json.h"
#include "ssh/ssh.h"

namespace vantro::api {
namespace {

constexpr size_t kMaxBody = 64 * 1024;  // an RSA-16384 key line and 256 principals fit

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidInput); }

Result<ssh::SignRequest> Decode(const boost::json::object& o) {
  ssh::SignRequest request;
  const auto* key = o.if_contains("publicKey");
  if (key == nullptr || !key->is_string()) {
    return Fail(Invalid("publicKey must be an OpenSSH public key line"));
  }
  request.publicKey = key->get_string();
  const auto* kind = o.if_contains("kind");
  if (kind == nullptr || !kind->is_string()) {
    return Fail(Invalid("kind must be \"user\" or \"host\""));
  }
  request.kind = kind->get_string();
  const auto* principals = o.if_contains("principals");
  if (principals == nullptr || !principals->is_array()) {
    return Fail(Invalid("principals must be a list of names"));
  }
  for (const auto& p : principals->get_array()) {
    if (!p.is_string()) return Fail(Invalid("principals must be a list of names"));
    request.principals.emplace_back(p.get_string());
  }
  if (const auto* hours = o.if_contains("validityhours"); hours != nullptr && !hours->is_null()) {
    if (!hours->is_int64() && !hours->is_uint64()) {
      return Fail(Invalid("validityhours must be a whole number from 1 to 87600"));
    }
    request.validityHours = hours->is_int64() ? hours->get_int64() : ssh::kMaxValidityHours + 1;
  }
  if (const auto* id = o.if_contains("keyId"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) return Fail(Invalid("keyId must be a string"));
    request.keyId = id->get_string();
  }
  return request;
}

}  // namespace

void SshSign(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "ssh.sign");
  auto body = internal::ReadJsonObject(r, kMaxBody);
  if (!body) return ErrorAnswer(w, body.error());
  auto request = Decode(*body);
  if (!request) return ErrorAnswer(w, request.error());
  auto made = ssh::Sign(*request);
  if (!made && made.error().kind() == ErrorKind::kUnavailable) {
    // Locked keys: only a login or the password file opens them, so no
    // Retry-After invites a client to poll.
    return http::Error(w, made.error().text(), 503);
  }
  if (!made) return ErrorAnswer(w, made.error());
  w.name = made->keyId;
  w.serial = std::to_string(made->serial);
  json::Writer out;
  out.BeginObject();
  out.Key("certificate").String(made->certificate);
  out.Key("serial").String(w.serial);
  out.EndObject();
  w.Header().Set("Content-Type", "application/json");
  w.Write(out.str());
}

}  // namespace vantro::api

// /api/ca/subca/request: POST {"password", "CommonName", "keytype"} answers a
// PKCS #10 request for a new CA key kept here, encrypted under password, for
// another CA to sign. Open, like root creation, only while there is no root.
#include <boost/json/object.hpp>

#include "api/api.h"
#include "api/internal.h"
#include "ca/ca.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::api {
namespace {

constexpr size_t kMaxBody = 16 * 1024;

// A string member, "" when absent or null; kInvalidInput for another type.
Result<std::string> Member(const boost::json::object& body, std::string_view name) {
  const auto* value = body.if_contains(name);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) {
    return Fail(std::string(name) + " must be a string", ErrorKind::kInvalidInput);
  }
  return std::string(value->get_string());
}

}  // namespace

void SubCaRequest(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "ca.subca.request");
  auto body = internal::ReadJsonObject(r, kMaxBody);
  if (!body) return ErrorAnswer(w, body.error());
  auto password = Member(*body, "password");
  if (auto* p = body->if_contains("password"); p != nullptr && p->is_string()) {
    utils::Wipe(p->get_string());
  }
  if (!password) return ErrorAnswer(w, password.error());
  utils::Wiped wipe{*password};
  auto commonName = Member(*body, "CommonName");
  if (!commonName) return ErrorAnswer(w, commonName.error());
  auto keyTypeText = Member(*body, "keytype");
  if (!keyTypeText) return ErrorAnswer(w, keyTypeText.error());
  // An ECDSA CA key by default: it signs every certificate, and P-256 does
  // that many times faster than RSA.
  auto keyType = crt::ParseKeyType(keyTypeText->empty() ? "ecdsa-p256" : *keyTypeText);
  if (!keyType) return ErrorAnswer(w, keyType.error());
  w.name = *commonName;
  auto csr = utils::RunOnPool(
      [&] { return ca::RequestSubCa(ca::Files(), *password, *commonName, *keyType); });
  if (!csr) return ErrorAnswer(w, csr.error());
  w.Header().Set("Content-Type", "application/pkcs10");
  w.Header().Set("Content-Disposition", "attachment; filename=\"subca.csr\"");
  w.Write(*csr);
}

void SubCaCertificate(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "ca.subca.install");
  auto body = internal::ReadJsonObject(r, kMaxBody * 16);
  if (!body) return ErrorAnswer(w, body.error());
  auto password = Member(*body, "password");
  if (auto* p = body->if_contains("password"); p != nullptr && p->is_string()) {
    utils::Wipe(p->get_string());
  }
  if (!password) return ErrorAnswer(w, password.error());
  utils::Wiped wipe{*password};
  auto certificate = Member(*body, "certificate");
  if (!certificate) return ErrorAnswer(w, certificate.error());
  std::vector<std::string> chain;
  if (const auto* c = body->if_contains("chain"); c != nullptr && !c->is_null()) {
    if (!c->is_array()) {
      return ErrorAnswer(
          w, Error("chain must be a list of PEM certificates", ErrorKind::kInvalidInput));
    }
    for (const auto& item : c->get_array()) {
      if (!item.is_string()) {
        return ErrorAnswer(
            w, Error("chain must be a list of PEM certificates", ErrorKind::kInvalidInput));
      }
      chain.emplace_back(item.get_string());
    }
  }
  auto installed = utils::RunOnPool(
      [&] { return ca::InstallSubCa(ca::Files(), *password, *certificate, chain); });
  internal::AnswerImported(w, r, installed);
}

}  // namespace vantro::api

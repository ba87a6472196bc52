// /api/ca/import: POST {"certificate", "key", "keyPassword", "password",
// "chain"} brings an existing CA into a store without a root. Like root
// creation it is open (with the setup code) only while there is no root, and
// whoever brought the CA is logged in at once with the new root password.
#include <boost/json/object.hpp>

#include "api/api.h"
#include "api/internal.h"
#include "api/json.h"
#include "auth/auth.h"
#include "ca/ca.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::api {
namespace {

// A certificate, its key and a chain of a few certificates fit many times.
constexpr size_t kMaxBody = 256 * 1024;

Result<void> Text(const boost::json::object& body, std::string_view name, std::string& out,
                  bool required) {
  const auto* value = body.if_contains(name);
  if (value == nullptr || value->is_null()) {
    if (!required) return {};
    return Fail(std::string(name) + " is required", ErrorKind::kInvalidInput);
  }
  if (!value->is_string()) {
    return Fail(std::string(name) + " must be a string", ErrorKind::kInvalidInput);
  }
  out.assign(value->get_string().data(), value->get_string().size());
  return {};
}

Result<void> Decode(boost::json::object& body, ca::ImportRequest& out) {
  for (auto [name, field, required] :
       {std::tuple{"certificate", &out.certificate, true}, std::tuple{"key", &out.key, true},
        std::tuple{"keyPassword", &out.keyPassword, false},
        std::tuple{"password", &out.password, false}}) {
    if (auto ok = Text(body, name, *field, required); !ok) return ok;
  }
  if (const auto* chain = body.if_contains("chain"); chain != nullptr && !chain->is_null()) {
    if (!chain->is_array()) {
      return Fail("chain must be a list of PEM certificates", ErrorKind::kInvalidInput);
    }
    for (const auto& c : chain->get_array()) {
      if (!c.is_string()) {
        return Fail("chain must be a list of PEM certificates", ErrorKind::kInvalidInput);
      }
      out.chain.emplace_back(c.get_string());
    }
  }
  return {};
}

// The secrets as they came in the body, wiped however the request ends.
void WipeBody(boost::json::object& body) {
  for (const char* name : {"key", "keyPassword", "password"}) {
    if (auto* value = body.if_contains(name); value != nullptr && value->is_string()) {
      utils::Wipe(value->get_string());
    }
  }
}

}  // namespace

void internal::AnswerImported(AuditedWriter& w, const http::Request& r, Result<ca::Imported>& imported) {
  if (!imported) return ErrorAnswer(w, imported.error());
  utils::Wiped secret{imported->keyPassword};
  const bool root = imported->as == ca::ImportedAs::kRoot;
  w.name = root ? "root" : "issuing";
  if (auto cert = ca::RootCertificate(ca::Files())) {
    w.serial = crt::DecimalFromBigEndian((*cert)->serial);
  }
  // The creator knows the new password: logged in at once, and alone.
  auth::ForgetSetupCode();
  auth::EndAllSessions();
  if (auth::RequireLogin()) StartSession(w, r);
  json::Writer out;
  out.BeginObject().Key("status").String("ok").Key("importedAs").String(w.name);
  // The issuing CA's key password, shown once (ISSUING_KEY_PASSWORD_FILE).
  if (!root) out.Key("keyPassword").String(imported->keyPassword);
  out.EndObject();
  utils::Wiped text{out.Take()};
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(*text);
}

void CaImport(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "ca.import");
  auto body = internal::ReadJsonObject(r, kMaxBody);
  if (!body) return ErrorAnswer(w, body.error());
  ca::ImportRequest request;
  utils::Wiped key{request.key}, keyPassword{request.keyPassword}, password{request.password};
  auto decoded = Decode(*body, request);
  WipeBody(*body);
  if (!decoded) return ErrorAnswer(w, decoded.error());
  // As for root creation: where login is required the root password is what
  // logs in, and an empty one would also leave the key unencrypted.
  if (request.password.empty() && auth::RequireLogin()) {
    return ErrorAnswer(w, Error("password must not be empty: it is the password that logs in "
                                "(REQUIRE_LOGIN)",
                                ErrorKind::kInvalidInput));
  }
  auto imported = utils::RunOnPool([&] { return ca::ImportCa(ca::Files(), request); });
  internal::AnswerImported(w, r, imported);
}

}  // namespace vantro::api

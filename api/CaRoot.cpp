// The root's own acts:
//   POST /api/ca/root/export {"password"}: the root key file for safekeeping
//     (root.key, PKCS #8 with the strong parameters).
//   POST /api/ca/root/offline {"password", "confirm": "I have saved root.key"}:
//     removes the root key from the store, once an intermediate is current.
//   POST /api/ca/root/rekey {"password", "newPassword"}: rewrites the stored
//     root key with the strong parameters (under a new password if given).
//   POST /api/ca/root/crl {"password", "rootKey"}: signs the root's CRL anew
//     (a year long while the root is offline).
#include <ctime>

#include "api/api.h"
#include "api/internal.h"
#include "ca/ca.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

constexpr std::string_view kConfirm = "I have saved root.key";

void Success(http::ResponseWriter& w, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"status": "success", "message": ")" + std::string(message) + "\"}");
}

// A ca result that checked the root password: the attempt counted, and a
// wrong password answered 403 (the session is fine, the typed password is
// not). True when the caller goes on.
template <class T>
bool Checked(http::ResponseWriter& w, const http::Request& r, const Result<T>& result,
             std::string_view what) {
  if (result) {
    CountPasswordAttempt(r, PasswordOutcome::kRight, what);
    return true;
  }
  if (result.error().kind() == ErrorKind::kWrongPassword) {
    CountPasswordAttempt(r, PasswordOutcome::kWrong, what);
    ErrorAnswer(w, Error("incorrect password", ErrorKind::kForbidden));
    return false;
  }
  ErrorAnswer(w, result.error());
  return false;
}

std::optional<internal::CaActRequest> Body(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return std::nullopt;
  }
  if (AnswerThrottled(w, r)) return std::nullopt;
  auto body = internal::ReadCaActRequest(r);
  if (!body) {
    ErrorAnswer(w, body.error());
    return std::nullopt;
  }
  if (!ca::Files().HasRoot()) {
    ErrorAnswer(w, Error("no root CA exists yet: create it first", ErrorKind::kNotFound));
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

void CaRootExport(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "ca.root.export");
  auto body = Body(w, r);
  if (!body) return;
  auto file = ca::ExportRootKey(ca::Files(), body->password);
  if (!Checked(w, r, file, "root key export")) return;
  utils::Wiped text{*file};
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/x-pem-file");
  h.Set("Content-Disposition", "attachment; filename=\"root.key\"");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Length", std::to_string(text->size()));
  w.WriteHeader(200);
  w.Write(*text);
}

void CaRootOffline(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "ca.root.offline");
  auto body = Body(w, r);
  if (!body) return;
  if (body->String("confirm") != kConfirm) {
    return ErrorAnswer(
        w, Error("confirm must be \"" + std::string(kConfirm) + "\"", ErrorKind::kInvalidInput));
  }
  auto done = ca::TakeRootOffline(ca::Files(), body->password);
  if (!Checked(w, r, done, "root offline")) return;
  Success(w, "The root key was removed from the store");
}

void CaRootRekey(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "ca.root.rekey");
  auto body = Body(w, r);
  if (!body) return;
  auto done = ca::RekeyRoot(
      ca::Files(), body->password,
      body->hasNewPassword ? std::optional<std::string_view>(body->newPassword) : std::nullopt);
  if (!Checked(w, r, done, "root rekey")) return;
  Success(w, "The root key file was rewritten");
}

void CaRootCrl(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "ca.root.crl");
  auto body = Body(w, r);
  if (!body) return;
  auto root = internal::RootForAct(w, r, body->password, body->rootKey, "root CRL");
  if (!root) return;
  auto signed_ = ca::ResignCrl(ca::Files(), *root, static_cast<int64_t>(std::time(nullptr)),
                               ca::CrlLifetimeOf(ca::Files(), ca::CrlOf::kRoot));
  if (!signed_) return ErrorAnswer(w, signed_.error());
  Success(w, "The root CRL was signed");
}

}  // namespace vantro::api

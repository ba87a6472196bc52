#include <ctime>

#include "api/api.h"
#include "api/internal.h"
#include "log/log.h"
#include "utils/wiped.h"

namespace vantro::api::internal {

void Fail500(http::ResponseWriter& w, std::string_view words, const std::string& text) {
  http::Error(w, text, 500);
  log::Println({words, text});
}

Result<ca::Issuer> UnlockRoot(std::string& password) {
  utils::Wiped wipe{password};
  return ca::UnlockRoot(ca::Files(), password);
}

std::optional<ca::Issuer> UnlockRootFor(http::ResponseWriter& w, const http::Request& r,
                                        std::string& password, std::string_view what) {
  utils::Wiped wipe{password};
  if (AnswerThrottled(w, r)) return std::nullopt;
  auto root = UnlockRoot(password);
  if (!root && root.error().kind() == ErrorKind::kUnavailable) {
    ErrorAnswer(w, root.error());
    return std::nullopt;
  }
  PasswordOutcome outcome = PasswordOutcome::kRight;
  if (!root) {
    outcome = root.error().kind() == ErrorKind::kWrongPassword ? PasswordOutcome::kWrong
                                                               : PasswordOutcome::kNotCounted;
  }
  CountPasswordAttempt(r, outcome, what);
  if (!root && outcome == PasswordOutcome::kWrong) {
    // A mistyped password is not a server fault: it answers as the login
    // does (403, so the page does not take it for an ended session); the
    // operator's line keeps the decoder's own words.
    log::Println({"error loading certificate and key:", root.error()});
    http::Error(w, "incorrect password", 403);
    return std::nullopt;
  }
  if (!root) {
    Fail500(w, "error loading certificate and key:", root.error());
    return std::nullopt;
  }
  return std::move(*root);
}

Result<std::unique_ptr<crt::Certificate>> ReadEntryCertificate(const std::string& name) {
  auto text = ca::Files().ReadCertificate(name);
  if (!text) return Fail(text.error());
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return Fail(name + "/" + name + ".crt: no PEM block");
  return crt::ParseCertificateDER(block->bytes);
}

void RefreshCrl(const ca::Issuer& root) {
  auto refreshed =
      ca::RefreshCrlIfStale(ca::Files(), root, static_cast<int64_t>(std::time(nullptr)));
  if (!refreshed) log::Printf("error signing the CRL: " + refreshed.error());
}

}  // namespace vantro::api::internal

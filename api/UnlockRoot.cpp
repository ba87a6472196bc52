/*
 * Turns the password typed into a request into an unlocked issuer, or answers the request itself;
 * a caller that gets nullopt must return without writing more. The unlocking functions that take a
 * writer ask the throttle before a typed password is tried, then count the outcome, and only then
 * answer a wrong password with 403 or a broken key with 500. A busy answer goes out first and
 * counts as no attempt. Two further helpers read a stored certificate and renew a stale CRL.
 */
#include <ctime>

#include "api/api.h"
#include "api/internal.h"
#include "log/log.h"
#include "utils/wiped.h"

namespace vantro::api::internal {

// The client gets text alone; words only leads the operator's log line.
void Fail500(http::ResponseWriter& w, std::string_view words, const std::string& text) {
  http::Error(w, text, 500);
  log::Println({words, text});
}

// The password is wiped when this returns, on failure too, so a caller cannot try the same string
// again.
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
  // Counted before the answers below, so a right password, a wrong one and a broken key all pass
  // here once.
  CountPasswordAttempt(r, outcome, what);
  if (!root && outcome == PasswordOutcome::kWrong) {
    // A mistyped password is not a server fault: it answers as the login
    // does (403, so the page does not take it for an ended session); the
    // operator's line keeps the decoder's own words.
    log::Println({"error loading certificate and key:", root.error()});
    http::Error(w, "incorrect password", 403);
    return std::nullopt;
  }
  // What is left is a failure that does not concern the password, such as a broken key file.
  if (!root) {
    Fail500(w, "error loading certificate and key:", root.error());
    return std::nullopt;
  }
  return std::move(*root);
}

namespace {

// The answer for an unlock that failed or the issuer; the attempt counted
// when a password was checked at all.
std::optional<ca::Issuer> Answered(http::ResponseWriter& w, const http::Request& r,
                                   Result<ca::Issuer> issuer, bool checked, std::string_view what) {
  if (!issuer && issuer.error().kind() == ErrorKind::kUnavailable) {
    ErrorAnswer(w, issuer.error());
    return std::nullopt;
  }
  // Rejected input keeps its own text and status and counts neither for nor against the client.
  if (!issuer && issuer.error().kind() == ErrorKind::kInvalidInput) {
    ErrorAnswer(w, issuer.error());
    return std::nullopt;
  }
  // With checked false, an issuer in hand proves nothing about the password; counting it as right
  // would clear the client's earlier failures.
  if (checked) {
    PasswordOutcome outcome = PasswordOutcome::kRight;
    if (!issuer) {
      outcome = issuer.error().kind() == ErrorKind::kWrongPassword ? PasswordOutcome::kWrong
                                                                   : PasswordOutcome::kNotCounted;
    }
    CountPasswordAttempt(r, outcome, what);
  }
  if (!issuer && issuer.error().kind() == ErrorKind::kWrongPassword) {
    log::Println({"error loading certificate and key:", issuer.error()});
    http::Error(w, "incorrect password", 403);
    return std::nullopt;
  }
  if (!issuer) {
    Fail500(w, "error loading certificate and key:", issuer.error());
    return std::nullopt;
  }
  return std::move(*issuer);
}

}  // namespace

// The issuing state is read before the issuer is fetched, and it decides both whether the throttle
// applies and whether the outcome is counted.
std::optional<ca::Issuer> IssuerFor(http::ResponseWriter& w, const http::Request& r,
                                    std::string& password, std::string_view what) {
  utils::Wiped wipe{password};
  // With the intermediate unlocked nothing is checked: the password is not
  // needed, and a request that still sends it is served alike.
  const bool checked = ca::IssuingState(ca::Files()) != "ready";
  if (checked && AnswerThrottled(w, r)) return std::nullopt;
  // An empty password goes in as nullopt, so that none typed is told apart from a wrong one.
  auto issuer = ca::IssuingIssuer(
      ca::Files(), password.empty() ? std::nullopt : std::optional<std::string_view>(password));
  return Answered(w, r, std::move(issuer), checked, what);
}

// The password comes as a view, so wiping it stays with the caller. The result is handed on as
// checked in every case, whether or not a rootKey was given.
std::optional<ca::Issuer> RootForAct(http::ResponseWriter& w, const http::Request& r,
                                     std::string_view password, std::string_view rootKey,
                                     std::string_view what) {
  if (AnswerThrottled(w, r)) return std::nullopt;
  auto root = ca::UnlockRootForAct(
      ca::Files(), password,
      rootKey.empty() ? std::nullopt : std::optional<std::string_view>(rootKey));
  return Answered(w, r, std::move(root), true, what);
}

// Without a typed password the throttle is skipped and checked stays false, so nothing is counted.
std::optional<ca::Issuer> SignerOf(http::ResponseWriter& w, const http::Request& r,
                                   const crt::Certificate& cert, std::string& password,
                                   std::string_view what) {
  utils::Wiped wipe{password};
  if (!password.empty() && AnswerThrottled(w, r)) return std::nullopt;
  const auto typed = password.empty() ? std::nullopt : std::optional<std::string_view>(password);
  auto issuer = ca::IssuerOf(ca::Files(), cert, typed);
  // When no issuer is found for cert the root is tried instead, and its result replaces the
  // kNotFound error.
  if (!issuer && issuer.error().kind() == ErrorKind::kNotFound) {
    issuer = ca::UnlockRootForAct(ca::Files(), password, std::nullopt);
  }
  // Only the root, or an intermediate that was locked, checked the password.
  const bool checked =
      !password.empty() && (!issuer || issuer->Crl().kind() == ca::CrlOf::Kind::kRoot);
  return Answered(w, r, std::move(issuer), checked, what);
}

// Only the first PEM block is used. For the name web, a file without one gives "web/web.crt: no
// PEM block".
Result<std::unique_ptr<crt::Certificate>> ReadEntryCertificate(const std::string& name) {
  auto text = ca::Files().ReadCertificate(name);
  if (!text) return Fail(text.error());
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return Fail(name + "/" + name + ".crt: no PEM block");
  return crt::ParseCertificateDER(block->bytes);
}

// A failure is only logged; the caller gets no sign of it and carries on.
void RefreshCrl(const ca::Issuer& root) {
  auto refreshed =
      ca::RefreshCrlIfStale(ca::Files(), root, static_cast<int64_t>(std::time(nullptr)),
                            ca::CrlLifetimeOf(ca::Files(), root.Crl()));
  if (!refreshed) log::Printf("error signing the CRL: " + refreshed.error());
}

}  // namespace vantro::api::internal

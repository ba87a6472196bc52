// /api/login and /api/logout: the root CA password buys a session cookie.
#include <ctime>
#include <string>

#include "acme/acme.h"
#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "auth/auth.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "log/log.h"
#include "ssh/ssh.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

constexpr std::string_view kOk = R"({"status":"ok"})";

// The password is at hand only now: a CRL near its end is signed anew, which
// decrypts the root key a second time, so only when it is due.
void RefreshCrlWith(const std::string& password) {
  auto stale =
      ca::CrlIsStale(ca::Files(), ca::CrlOf::kRoot, static_cast<int64_t>(std::time(nullptr)));
  if (!stale || !*stale) return;
  std::string copy = password;  // UnlockRoot wipes its argument
  if (auto root = internal::UnlockRoot(copy)) internal::RefreshCrl(*root);
}

}  // namespace

void Login(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "login");
  if (AnswerThrottled(w, r)) return;
  auto request = DecodeLoginRequest(*r.body);
  if (!request) return ErrorAnswer(w, Error("invalid JSON format", ErrorKind::kInvalidInput));
  utils::Wiped wipe{request->Password};
  if (!auth::RootExists()) {
    return ErrorAnswer(w, Error("no root CA exists yet: create it first", ErrorKind::kNotFound));
  }
  const std::string client = auth::ClientAddress(r.remoteAddr);
  // An empty password never logs in where login is required: a root stored
  // without one would otherwise make anyone the administrator.
  if (request->Password.empty() && auth::RequireLogin()) {
    auth::RecordFailure(client, "login with an empty password");
    return ErrorAnswer(w, Error("incorrect password", ErrorKind::kUnauthorized));
  }
  if (auto checked = auth::CheckRootPassword(request->Password); !checked) {
    if (checked.error().kind() == ErrorKind::kUnauthorized) {
      auth::RecordFailure(client, "login with an incorrect password");
    }
    return ErrorAnswer(w, checked.error());
  }
  auth::RecordSuccess(client);
  // The first login after a restart unlocks the ACME intermediate (its key
  // password is kept wrapped under the root password); ACME stays locked,
  // and says so, if that fails.
  if (auto unlocked = acme::UnlockWithRootPassword(request->Password); !unlocked) {
    log::Printf("acme: login did not unlock the intermediate: " + unlocked.error());
  }
  if (auto unlocked = ca::UnlockIssuingWithRootPassword(ca::Files(), request->Password);
      !unlocked) {
    log::Printf("issuing: login did not unlock the intermediate: " + unlocked.error());
  }
  if (auto unlocked = ssh::UnlockWithRootPassword(request->Password); !unlocked) {
    log::Printf("ssh: login did not unlock the SSH CA keys: " + unlocked.error());
  }
  RefreshCrlWith(request->Password);
  StartSession(w, r);
  w.Header().Set("Content-Type", "application/json");
  w.Write(kOk);
}

void Logout(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  EndSession(w, r);
  w.Header().Set("Content-Type", "application/json");
  w.Write(kOk);
}

}  // namespace vantro::api

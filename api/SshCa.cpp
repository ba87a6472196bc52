// /api/ssh/ca: POST {"password": root password} makes the SSH CA keys (one
// for user, one for host certificates) and answers their public lines and,
// once, the keys' own password for SSH_KEY_PASSWORD_FILE. GET tells the
// state. The root password is checked as every typed root password is: on
// the work pool, throttled, counted.
//
// /ssh/user_ca.pub, /ssh/host_ca.pub and /ssh/known_hosts: the public halves,
// for anyone configuring sshd or ssh (public, like /ca.crt).
#include <boost/json/object.hpp>

#include "api/api.h"
#include "api/internal.h"
#include "api/json.h"
#include "auth/auth.h"
#include "ssh/ssh.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

constexpr size_t kMaxBody = 16 * 1024;

void WriteState(http::ResponseWriter& w) {
  json::Writer out;
  out.BeginObject().Key("state").String(ssh::State());
  for (auto [key, kind] :
       {std::pair{"userKey", ssh::CertKind::kUser}, std::pair{"hostKey", ssh::CertKind::kHost}}) {
    auto line = ssh::CaPublicKeyLine(kind);
    out.Key(key);
    if (line) {
      while (!line->empty() && line->back() == '\n') line->pop_back();
      out.String(*line);
    } else {
      out.Null();
    }
  }
  out.EndObject();
  w.Header().Set("Content-Type", "application/json");
  w.Write(out.str());
}

// The typed root password, checked; nullopt once answered.
bool CheckPassword(http::ResponseWriter& w, const http::Request& r, std::string_view password) {
  auto checked = auth::CheckRootPassword(password);
  if (!checked && checked.error().kind() == ErrorKind::kUnavailable) {
    ErrorAnswer(w, checked.error());
    return false;
  }
  CountPasswordAttempt(r,
                       checked ? PasswordOutcome::kRight
                       : checked.error().kind() == ErrorKind::kUnauthorized
                           ? PasswordOutcome::kWrong
                           : PasswordOutcome::kNotCounted,
                       "SSH CA creation");
  if (!checked && checked.error().kind() == ErrorKind::kUnauthorized) {
    // Forbidden, not unauthorized: the session is fine, the typed password
    // is not (a 401 would make the page ask for a new login).
    ErrorAnswer(w, Error("incorrect password", ErrorKind::kForbidden));
    return false;
  }
  if (!checked) {
    ErrorAnswer(w, checked.error());
    return false;
  }
  return true;
}

void PublicLine(http::ResponseWriter& w, http::Request& r, ssh::CertKind kind, bool knownHosts) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto line = ssh::CaPublicKeyLine(kind);
  if (!line) return ErrorAnswer(w, line.error());
  // Any host name: the host certificate's principals say which hosts it names.
  const std::string body = knownHosts ? "@cert-authority * " + *line : *line;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void SshCa(http::ResponseWriter& answer, http::Request& r) {
  if (r.method == "GET") return WriteState(answer);
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "ssh.ca");
  if (AnswerThrottled(w, r)) return;
  auto body = internal::ReadJsonObject(r, kMaxBody);
  if (!body) return ErrorAnswer(w, body.error());
  auto* password = body->if_contains("password");
  if (password == nullptr || !password->is_string()) {
    return ErrorAnswer(
        w, Error("the body must be {\"password\": the root password}", ErrorKind::kInvalidInput));
  }
  utils::Wiped wipe{password->get_string()};
  if (ssh::State() != "absent") {
    return ErrorAnswer(w, Error("the SSH CA keys exist already", ErrorKind::kAlreadyExists));
  }
  if (!auth::RootExists()) {
    return ErrorAnswer(w, Error("no root CA exists yet: create it first", ErrorKind::kNotFound));
  }
  const std::string_view typed(password->get_string().data(), password->get_string().size());
  if (!CheckPassword(w, r, typed)) return;
  auto made = ssh::CreateCa(typed);
  if (!made) return ErrorAnswer(w, made.error());
  utils::Wiped secret{made->keyPassword};
  json::Writer out;
  out.BeginObject();
  out.Key("state").String("ready");
  out.Key("userKey").String(made->userKey.substr(0, made->userKey.find('\n')));
  out.Key("hostKey").String(made->hostKey.substr(0, made->hostKey.find('\n')));
  out.Key("keyPassword").String(made->keyPassword);
  out.EndObject();
  utils::Wiped text{out.Take()};
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(*text);
}

void SshUserCaPub(http::ResponseWriter& w, http::Request& r) {
  PublicLine(w, r, ssh::CertKind::kUser, false);
}
void SshHostCaPub(http::ResponseWriter& w, http::Request& r) {
  PublicLine(w, r, ssh::CertKind::kHost, false);
}
void SshKnownHosts(http::ResponseWriter& w, http::Request& r) {
  PublicLine(w, r, ssh::CertKind::kHost, true);
}

}  // namespace vantro::api

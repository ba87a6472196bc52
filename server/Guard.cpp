// The guard in front of every handler: answer headers, the Host allow-list of
// /api/, the refusal of cross-site state changes, and each route's access
// level. Refusals are plain text and carry nothing of the store.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>

#include "api/api.h"
#include "auth/auth.h"
#include "server/internal.h"
#include "utils/wiped.h"

namespace vantro::server::internal {
namespace {

// Only GET is safe here: creation and deletion take every other method,
// HEAD and OPTIONS included, so the cross-site check covers all of those.
bool IsSafeMethod(std::string_view method) { return method == "GET"; }

bool IsApi(const http::Request& r) { return r.path == "/api" || r.path.starts_with("/api/"); }

// What a rebinding page must not read: the API and the metrics (with the open
// API they name every certificate).
bool NeedsKnownHost(const http::Request& r) { return IsApi(r) || r.path == "/metrics"; }

// Scheme, host and port of an origin, with the scheme's default port filled
// in; nullopt for "null" and anything else that is not scheme://host[:port].
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<int> PortOf(std::string_view hostPort, std::string_view scheme) {
  std::string_view port;
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < hostPort.size()) port = hostPort.substr(close + 2);
  } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    port = hostPort.substr(colon + 1);
  }
  if (port.empty()) return scheme == "https" ? 443 : 80;
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

std::optional<Origin> MakeOrigin(std::string_view scheme, std::string_view hostPort) {
  auto host = HostOf(hostPort);
  auto port = PortOf(http::TrimOws(hostPort), scheme);
  if (!host || !port) return std::nullopt;
  return Origin{std::string(scheme), *host, *port};
}

std::optional<Origin> ParseOrigin(std::string_view text) {
  text = http::TrimOws(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = text.substr(sep + 3);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return MakeOrigin(scheme, rest);
}

void Refuse(http::ResponseWriter& w, std::string_view reason, ErrorKind kind) {
  api::ErrorAnswer(w, Error(std::string(reason), kind));
}

// Before a root exists there is no password: the setup code the server
// printed at start proves the client can read its output. Clients on this
// machine are spared it only with SETUP_FROM_LOOPBACK=true.
bool AdmitSetup(http::ResponseWriter& w, const http::Request& r) {
  if (auth::SetupFromLoopback() && auth::IsLoopbackClient(r.remoteAddr)) return true;
  if (api::AnswerThrottled(w, r)) return false;
  const auto code = r.headers.Get("X-Setup-Code");
  if (code && auth::SetupCodeMatches(http::TrimOws(*code))) return true;
  if (code) auth::RecordFailure(auth::ClientAddress(r.remoteAddr), "wrong setup code");
  Refuse(w,
         "no root CA yet: give the setup code the server printed at start (the page's "
         "\"Setup code\" field, or the X-Setup-Code header)",
         ErrorKind::kUnauthorized);
  return false;
}

std::optional<auth::Principal> RootPasswordBasic(http::ResponseWriter& w, const http::Request& r,
                                                 std::string& password) {
  if (api::AnswerThrottled(w, r)) return std::nullopt;
  const std::string client = auth::ClientAddress(r.remoteAddr);
  // An empty password never logs in (curl -u : included): a root stored
  // without one would otherwise make anyone the administrator.
  if (password.empty()) {
    auth::RecordFailure(client, "Basic credentials with an empty password");
    api::ErrorAnswer(w, Error("incorrect password", ErrorKind::kUnauthorized));
    return std::nullopt;
  }
  auto checked = auth::CheckRootPassword(password);
  if (checked) {
    auth::RecordSuccess(client);
    return auth::RootPasswordPrincipal();
  }
  if (checked.error().kind() == ErrorKind::kUnauthorized) {
    auth::RecordFailure(client, "Basic credentials with an incorrect password");
  }
  api::ErrorAnswer(w, checked.error());
  return std::nullopt;
}

std::optional<auth::Principal> AccountBasic(http::ResponseWriter& w, const http::Request& r,
                                            const std::string& user, std::string& password) {
  if (api::AnswerThrottled(w, r) || api::AnswerThrottledAccount(w, user)) return std::nullopt;
  // A second factor cannot travel in Basic credentials; scripts use tokens.
  // Refused before the password is judged, so it is never confirmed.
  if (auth::HasSecondFactor(user)) {
    Refuse(w,
           "Basic credentials are refused for an account with a second factor: log in on the "
           "page, or use an API token",
           ErrorKind::kUnauthorized);
    return std::nullopt;
  }
  auto who = auth::CheckAccountPassword(user, password);
  if (who || who.error().kind() == ErrorKind::kUnauthorized) {
    api::CountAccountAttempt(r, user, who.has_value(), "Basic credentials");
  }
  if (!who) {
    api::ErrorAnswer(w, who.error());
    return std::nullopt;
  }
  return *who;
}

// Who the request acts as: a bearer token, the session, or Basic credentials;
// answers and returns nullopt when it carries none that hold.
std::optional<auth::Principal> Identify(http::ResponseWriter& w, const http::Request& r) {
  if (auto bearer = BearerToken(r)) {
    if (auto who = auth::CheckToken(*bearer)) return who;
    Refuse(w, "invalid or expired API token", ErrorKind::kUnauthorized);
    return std::nullopt;
  }
  if (auto who = auth::CheckSession(api::SessionToken(r))) return who;
  auto credentials = BasicCredentials(r);
  const bool accounts = auth::AccountsExist();
  if (!credentials) {
    Refuse(w,
           accounts ? "login required: log in with your account, send name:password as Basic "
                      "credentials, or an API token"
                    : "login required: log in with the root CA password, or send it as Basic "
                      "credentials",
           ErrorKind::kUnauthorized);
    return std::nullopt;
  }
  utils::Wiped wipe{credentials->second};
  if (accounts) return AccountBasic(w, r, credentials->first, credentials->second);
  return RootPasswordBasic(w, r, credentials->second);
}

auth::Role Needed(Access access) {
  switch (access) {
    case Access::kViewer:
      return auth::Role::kViewer;
    case Access::kOperator:
      return auth::Role::kOperator;
    default:
      return auth::Role::kAdmin;
  }
}

bool Admit(http::ResponseWriter& w, http::Request& r, Access access) {
  if (access == Access::kPublic || !auth::RequireLogin()) return true;
  if (access == Access::kSetup && (r.method == "GET" || r.method == "HEAD")) return true;
  if (!auth::RootExists()) return AdmitSetup(w, r);
  auto who = Identify(w, r);
  if (!who) return false;
  const auth::Role needed = Needed(access);
  if (who->role < needed) {
    Refuse(w, "forbidden: this needs the role " + std::string(auth::RoleName(needed)),
           ErrorKind::kForbidden);
    return false;
  }
  if (who->viaToken) auth::NoteTokenUse(who->user);
  r.user = who->user;
  r.role = auth::RoleName(who->role);
  return true;
}

}  // namespace

bool IsCrossSite(const http::Request& r) {
  if (IsSafeMethod(r.method)) return false;
  if (auto site = r.headers.Get("Sec-Fetch-Site")) {
    const std::string_view value = http::TrimOws(*site);
    if (http::EqualsNoCase(value, "cross-site") || http::EqualsNoCase(value, "same-site")) {
      return true;
    }
  }
  auto origin = r.headers.Get("Origin");
  if (!origin) return false;
  auto own = MakeOrigin(r.tls ? "https" : "http", r.headers.Get("Host").value_or(""));
  auto theirs = ParseOrigin(*origin);
  return !own || !theirs || *own != *theirs;
}

std::optional<std::string> BasicPassword(const http::Request& r) {
  auto credentials = BasicCredentials(r);
  if (!credentials) return std::nullopt;
  utils::Wiped wipe{credentials->first};
  return std::move(credentials->second);
}

std::optional<std::string> BearerToken(const http::Request& r) {
  auto header = r.headers.Get("Authorization");
  if (!header) return std::nullopt;
  std::string_view value = http::TrimOws(*header);
  if (value.size() < 7 || !http::EqualsNoCase(value.substr(0, 7), "Bearer ")) return std::nullopt;
  return std::string(http::TrimOws(value.substr(7)));
}

std::optional<std::pair<std::string, std::string>> BasicCredentials(const http::Request& r) {
  auto header = r.headers.Get("Authorization");
  if (!header) return std::nullopt;
  std::string_view value = http::TrimOws(*header);
  if (value.size() < 6 || !http::EqualsNoCase(value.substr(0, 6), "Basic ")) return std::nullopt;
  std::string encoded(http::TrimOws(value.substr(6)));
  utils::Wiped encodedWipe{encoded};
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3 + 3, '\0');
  utils::Wiped wipe{decoded};
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for.
  size_t size = static_cast<size_t>(n);
  for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && size > 0; --i) --size;
  const std::string_view credentials(decoded.data(), size);
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(std::string(credentials.substr(0, colon)),
                   std::string(credentials.substr(colon + 1)));
}

void AddSafetyHeaders(http::ResponseWriter& w, const http::Request& r) {
  http::SetSafetyHeaders(w.Header());
  // Answers of the API carry keys and listings: never kept in a cache.
  if (IsApi(r)) http::SetNoStore(w.Header());
}

http::Handler WithAccess(http::Handler handler, Access access, ExtraCredential extra) {
  if (access == Access::kPublic) return handler;
  return [handler = std::move(handler), access, extra = std::move(extra)](http::ResponseWriter& w,
                                                                          http::Request& r) {
    if ((extra && extra(r)) || Admit(w, r, access)) handler(w, r);
  };
}

http::Handler Guarded(http::Handler router) {
  return [router = std::move(router)](http::ResponseWriter& w, http::Request& r) {
    AddSafetyHeaders(w, r);
    if (NeedsKnownHost(r)) {
      auto host = HostOf(r.headers.Get("Host").value_or("127.0.0.1"));
      if (!host || !IsAllowedHost(*host)) {
        return http::Error(w,
                           "misdirected request: this server does not answer to the host name \"" +
                               r.headers.Get("Host").value_or("") +
                               "\"; add it to ALLOWED_HOSTS in vantro.conf to allow it",
                           421);
      }
    }
    if (IsCrossSite(r)) {
      return Refuse(w,
                    "cross-site request refused: state changes come only from this server's "
                    "own page",
                    ErrorKind::kForbidden);
    }
    router(w, r);
  };
}

}  // namespace vantro::server::internal

// Every ACME POST is a JWS (RFC 8555, section 6.2): content type
// application/jose+json, a bounded body, the protected url equal to the URL
// the request went to (section 6.4), a valid signature by the account key or
// the key being registered, and a nonce of ours used once (section 6.5). The
// nonce is taken only after the signature verified, so a forged request
// cannot use up a client's nonce.
#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

Answer<std::string> ReadBody(http::Request& r) {
  std::string body;
  char buf[8192];
  while (true) {
    auto n = r.body->Read(buf);
    if (!n) return Refuse(400, "malformed", "the request body broke off");
    if (*n == 0) return body;
    if (body.size() + *n > kMaxBody)
      return Refuse(413, "malformed", "the request body is too large");
    body.append(buf, *n);
  }
}

bool IsJoseJson(const http::Request& r) {
  auto type = r.headers.Get("Content-Type");
  if (!type) return false;
  std::string_view t = http::TrimOws(std::string_view(*type).substr(0, type->find(';')));
  return http::EqualsNoCase(t, "application/jose+json");
}

}  // namespace

Answer<Caller> Authenticate(http::Request& r, Signer signer) {
  if (!IsJoseJson(r)) return Refuse(415, "malformed", "requests must be application/jose+json");
  auto body = ReadBody(r);
  if (!body) return std::unexpected(body.error());
  auto message = ParseJws(*body);
  if (!message) return std::unexpected(message.error());

  Caller c;
  c.message = std::move(*message);
  const std::string expected = BaseUrl(r) + r.path;
  if (c.message.url != expected) {
    return Refuse(401, "unauthorized",
                  "the JWS url \"" + c.message.url + "\" is not this request's URL " + expected);
  }
  if (c.message.jwk) {
    if (signer == Signer::kKid)
      return Refuse(400, "malformed", "this resource needs a kid, not a jwk");
    c.jwk = *c.message.jwk;
  } else {
    if (signer == Signer::kJwk)
      return Refuse(400, "malformed", "newAccount is signed with a jwk, not a kid");
    const std::string prefix = AcmeUrl(r, "acct/");
    const std::string& kid = *c.message.kid;
    std::optional<Account> account = kid.starts_with(prefix)
                                         ? FindAccount(std::string_view(kid).substr(prefix.size()))
                                         : std::nullopt;
    if (!account) return Refuse(400, "accountDoesNotExist", "no account " + kid);
    if (account->status != AccountStatus::kValid) {
      return Refuse(401, "unauthorized", "the account is " + std::string(Text(account->status)));
    }
    c.jwk = account->jwk;
    c.account = std::move(account);
  }
  auto key = KeyFromJwk(c.jwk);
  if (!key) return std::unexpected(key.error());
  if (auto ok = VerifyJws(c.message, key->get()); !ok) return std::unexpected(ok.error());
  auto thumbprint = Thumbprint(c.jwk);
  if (!thumbprint) return std::unexpected(thumbprint.error());
  c.thumbprint = *thumbprint;
  if (!ConsumeNonce(c.message.nonce)) {
    return Refuse(400, "badNonce",
                  "the nonce is unknown, used or expired; retry with the one in this answer");
  }
  return c;
}

Answer<boost::json::object> PayloadObject(const Caller& c) {
  if (c.PostAsGet()) return boost::json::object{};
  auto v = ParseJson(c.message.payload);
  if (!v || !v->is_object()) return Refuse(400, "malformed", "the payload is not a JSON object");
  return std::move(v->get_object());
}

}  // namespace vantro::acme::internal

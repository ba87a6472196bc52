// The JWS of every ACME POST (RFC 8555, section 6.2): flattened JSON
// serialization (RFC 7515, section 7.2.2) with a protected header carrying
// alg, nonce, url and exactly one of jwk and kid. Parsing checks structure
// only; VerifyJws does the cryptography with OpenSSL.
#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The pointer refers into o and is valid only while that object lives unchanged. Null stands for
// both an absent member and one of another type.
const boost::json::string* StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

Answer<boost::json::object> ParseHeader(std::string_view b64) {
  auto bytes = Base64UrlDecode(b64);
  if (!bytes) return Refuse(400, "malformed", "protected header is not base64url");
  auto v = ParseJson(AsText(*bytes));
  if (!v || !v->is_object())
    return Refuse(400, "malformed", "protected header is not a JSON object");
  return std::move(v->get_object());
}

// ECDSA signatures in JWS are r || s, each the curve's size (RFC 7518, 3.4);
// OpenSSL wants the DER ECDSA-Sig-Value.
std::optional<Bytes> EcdsaDer(const Bytes& raw, size_t half) {
  if (raw.size() != 2 * half) return std::nullopt;
  utils::OsslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed by hand on
  // this path alone. BN_free accepts null, which covers a failed conversion of either half.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // The first call only measures, since DER integers vary in length with leading zeros and the top
  // bit. The second writes and advances its pointer, hence the separate p.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return out;
}

// Yields an empty string when the key has no readable group name. That equals neither curve name
// in VerifyJws, so such a key is refused there.
std::string CurveOf(EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &len) != 1) return {};
  return name;
}

}  // namespace

// With requireNonce false it parses the inner JWS of a key change, where a nonce is forbidden
// instead of required. The returned message holds its own copies, because the parsed body and
// header end with this call.
Answer<JwsMessage> ParseJws(std::string_view body, bool requireNonce) {
  auto v = ParseJson(body);
  if (!v || !v->is_object()) return Refuse(400, "malformed", "request body is not a JSON object");
  const boost::json::object& o = v->get_object();
  if (o.contains("signatures")) {
    return Refuse(400, "malformed", "only the flattened JWS serialization is accepted");
  }
  const auto* prot = StringMember(o, "protected");
  const auto* payload = StringMember(o, "payload");
  const auto* signature = StringMember(o, "signature");
  if (prot == nullptr || payload == nullptr || signature == nullptr) {
    return Refuse(400, "malformed", "JWS needs protected, payload and signature strings");
  }
  auto header = ParseHeader(*prot);
  if (!header) return std::unexpected(header.error());

  JwsMessage m;
  const auto* alg = StringMember(*header, "alg");
  const auto* nonce = StringMember(*header, "nonce");
  const auto* url = StringMember(*header, "url");
  if (alg == nullptr) return Refuse(400, "malformed", "protected header has no alg");
  m.alg = *alg;
  // A fixed list, so "none" and the HMAC algorithms are refused before a key is involved.
  if (m.alg != "RS256" && m.alg != "ES256" && m.alg != "ES384" && m.alg != "EdDSA") {
    return Refuse(400, "badSignatureAlgorithm", "alg " + m.alg + " is not supported");
  }
  if (requireNonce && nonce == nullptr)
    return Refuse(400, "badNonce", "protected header has no nonce");
  // Tests for presence, not for a string, so a nonce of the wrong type is refused here too.
  if (!requireNonce && header->contains("nonce")) {
    return Refuse(400, "malformed", "the inner JWS of a key change carries no nonce");
  }
  if (url == nullptr) return Refuse(400, "malformed", "protected header has no url");
  if (nonce != nullptr) m.nonce = *nonce;
  m.url = *url;
  // crit lists extensions the receiver must understand, so its mere presence is enough to refuse.
  if (header->contains("crit"))
    return Refuse(400, "malformed", "no critical extensions are understood");

  auto jwk = header->find("jwk");
  const bool hasKid = header->contains("kid");
  // Equal truth values mean both members or neither: with both, true == true refuses; with jwk
  // alone, true == false goes on.
  if ((jwk != header->end()) == hasKid) {
    return Refuse(400, "malformed", "protected header needs exactly one of jwk and kid");
  }
  if (hasKid) {
    const auto* kid = StringMember(*header, "kid");
    if (kid == nullptr) return Refuse(400, "malformed", "kid is not a string");
    m.kid = std::string(*kid);
  } else {
    if (!jwk->value().is_object()) return Refuse(400, "malformed", "jwk is not an object");
    m.jwk = jwk->value().get_object();
  }

  auto payloadBytes = Base64UrlDecode(*payload);
  auto sigBytes = Base64UrlDecode(*signature);
  if (!payloadBytes || !sigBytes)
    return Refuse(400, "malformed", "payload or signature is not base64url");
  m.payload = AsText(*payloadBytes);
  m.signature = std::move(*sigBytes);
  // The signature covers the base64url text exactly as sent. Encoding the decoded parts again
  // might give different bytes and fail a good signature.
  m.signingInput = std::string(*prot) + "." + std::string(*payload);
  return m;
}

// The caller picks the key, from m.jwk or from the account named by kid; nonce and url are not
// compared here. Both alg and key type must fit a branch, so the header cannot choose an algorithm
// foreign to the key.
Answer<void> VerifyJws(const JwsMessage& m, EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  const EVP_MD* md = nullptr;
  Bytes sig = m.signature;
  if (m.alg == "RS256" && type == EVP_PKEY_RSA) {
    md = EVP_sha256();
  } else if ((m.alg == "ES256" || m.alg == "ES384") && type == EVP_PKEY_EC) {
    const bool p256 = m.alg == "ES256";
    // JWS ties each ECDSA alg to one curve, so ES256 with a P-384 key is refused even though
    // OpenSSL could verify SHA-256 on that curve.
    if (CurveOf(key) != (p256 ? "prime256v1" : "secp384r1")) {
      return Refuse(400, "badSignatureAlgorithm", m.alg + " does not match the key's curve");
    }
    md = p256 ? EVP_sha256() : EVP_sha384();
    auto der = EcdsaDer(m.signature, p256 ? 32 : 48);
    if (!der) return Refuse(400, "malformed", "JWS signature has the wrong length");
    sig = std::move(*der);
  } else if (m.alg == "EdDSA" && type == EVP_PKEY_ED25519) {
    md = nullptr;  // Ed25519 hashes internally
  } else {
    return Refuse(400, "badSignatureAlgorithm", m.alg + " does not match the account key");
  }
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  const auto* in = reinterpret_cast<const uint8_t*>(m.signingInput.data());
  // The one-shot EVP_DigestVerify is needed because Ed25519 has no incremental form here. It
  // returns 0 for a mismatch and may return a negative value for other errors, so only a result of
  // exactly 1 counts as verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), in, m.signingInput.size()) == 1;
  // Runs on success as well as failure, so no verification error stays queued on this thread.
  ERR_clear_error();
  if (!ok) return Refuse(403, "unauthorized", "JWS signature does not verify");
  return {};
}

}  // namespace vantro::acme::internal

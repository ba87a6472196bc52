// Account keys as JWKs (RFC 7517, RFC 7518 section 6, RFC 8037) imported into
// OpenSSL, and their thumbprints (RFC 7638) by which accounts are found.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <boost/json/serialize.hpp>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

// A missing member and one that is not a string both come back as nullopt, so callers refuse the
// two alike. The text is a copy and does not depend on jwk afterwards.
std::optional<std::string> Member(const boost::json::object& jwk, std::string_view key) {
  auto it = jwk.find(key);
  if (it == jwk.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// Common last step for RsaKey and EcKey: imports the public parts in params as a key of the named
// type, then validates the result. The params array and the buffers it points to must stay alive
// until this returns.
Answer<PKey> FromData(const char* type, OSSL_PARAM* params) {
  utils::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // OpenSSL's error queue belongs to the thread, so entries left here could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return Refuse(400, "badPublicKey", "the JWK does not describe a usable public key");
  }
  PKey key(raw);
  // A successful import is not taken as proof of a valid key. This pass checks the public part,
  // for example that an EC point lies on its curve.
  utils::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Refuse(400, "badPublicKey", "the JWK's public key fails its consistency check");
  }
  return key;
}

Answer<PKey> RsaKey(const boost::json::object& jwk) {
  auto n = Member(jwk, "n"), e = Member(jwk, "e");
  std::optional<Bytes> nb = n ? Base64UrlDecode(*n) : std::nullopt;
  std::optional<Bytes> eb = e ? Base64UrlDecode(*e) : std::nullopt;
  // An empty n or e would turn into the number zero, and the size check further down looks at n
  // only.
  if (!nb || !eb || nb->empty() || eb->empty())
    return Refuse(400, "malformed", "RSA JWK needs n and e");
  utils::BnPtr bn(BN_bin2bn(nb->data(), static_cast<int>(nb->size()), nullptr));
  utils::BnPtr be(BN_bin2bn(eb->data(), static_cast<int>(eb->size()), nullptr));
  if (!bn || !be) return Refuse(500, "serverInternal", "out of memory");
  // Bits are counted from the highest one set, so leading zero bytes add nothing: 256 bytes
  // starting with 0x7f give 2047 bits and are refused, while 0x80 gives 2048 and passes. The upper
  // bound limits what each verification with the key can cost.
  const int bits = BN_num_bits(bn.get());
  if (bits < 2048 || bits > 8192) {
    return Refuse(400, "badPublicKey", "RSA account keys must have 2048 to 8192 bits");
  }
  utils::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return Refuse(500, "serverInternal", "out of memory");
  }
  // The builder holds only pointers to bn and be until this call copies their values, so both
  // numbers must outlive it.
  utils::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Refuse(500, "serverInternal", "out of memory");
  return FromData("RSA", params.get());
}

Answer<PKey> EcKey(const boost::json::object& jwk) {
  auto crv = Member(jwk, "crv"), x = Member(jwk, "x"), y = Member(jwk, "y");
  if (!crv || !x || !y) return Refuse(400, "malformed", "EC JWK needs crv, x and y");
  size_t size = 0;
  const char* group = nullptr;
  if (*crv == "P-256") {
    size = 32, group = "prime256v1";
  } else if (*crv == "P-384") {
    size = 48, group = "secp384r1";
  } else {
    return Refuse(400, "badPublicKey", "EC account keys must be on P-256 or P-384");
  }
  auto xb = Base64UrlDecode(*x), yb = Base64UrlDecode(*y);
  // Coordinates must have the curve's full width with leading zeros kept, so a P-256 x of 31 bytes
  // is refused. The fixed width also fixes where y starts in the joined point.
  if (!xb || !yb || xb->size() != size || yb->size() != size) {
    return Refuse(400, "malformed", "EC JWK coordinates have the wrong length");
  }
  // 0x04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes for P-256, 97
  // for P-384.
  Bytes point{0x04};
  point.insert(point.end(), xb->begin(), xb->end());
  point.insert(point.end(), yb->begin(), yb->end());
  // These entries refer to group and point without copying them. A length of 0 makes OpenSSL
  // measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  return FromData("EC", params);
}

Answer<PKey> OkpKey(const boost::json::object& jwk) {
  auto crv = Member(jwk, "crv"), x = Member(jwk, "x");
  if (!crv || *crv != "Ed25519")
    return Refuse(400, "badPublicKey", "OKP account keys must be Ed25519");
  auto xb = x ? Base64UrlDecode(*x) : std::nullopt;
  if (!xb || xb->size() != 32) return Refuse(400, "malformed", "Ed25519 JWK needs a 32-byte x");
  // The 32 bytes are the whole key, so there are no parameters to build and FromData is not used.
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, xb->data(), xb->size()));
  if (!key) {
    ERR_clear_error();
    return Refuse(400, "badPublicKey", "the JWK does not describe a usable public key");
  }
  return key;
}

}  // namespace

// Matching on kty is case-sensitive, and each importer reads just the members it needs, ignoring
// extra ones.
Answer<PKey> KeyFromJwk(const boost::json::object& jwk) {
  auto kty = Member(jwk, "kty");
  if (!kty) return Refuse(400, "malformed", "JWK has no kty");
  if (*kty == "RSA") return RsaKey(jwk);
  if (*kty == "EC") return EcKey(jwk);
  if (*kty == "OKP") return OkpKey(jwk);
  return Refuse(400, "badPublicKey", "key type " + *kty + " is not supported");
}

namespace {

// The members each key type defines for a public key, in lexicographic order
// (RFC 7638 hashes them in that order).
Answer<std::vector<std::string_view>> DefinedNames(const boost::json::object& jwk) {
  // An absent kty compares unequal to every name below and ends in the refusal. The returned views
  // point at string literals, so they do not depend on jwk.
  auto kty = Member(jwk, "kty");
  if (kty == "RSA") return std::vector<std::string_view>{"e", "kty", "n"};
  if (kty == "EC") return std::vector<std::string_view>{"crv", "kty", "x", "y"};
  if (kty == "OKP") return std::vector<std::string_view>{"crv", "kty", "x"};
  return Refuse(400, "badPublicKey", "unsupported key type");
}

}  // namespace

// Reduces a JWK to the members its thumbprint covers, dropping extras such as kid, use or a
// private d. The result therefore has the same thumbprint as the input. Values are only checked to
// be strings; KeyFromJwk judges whether they form a key.
Answer<boost::json::object> DefinedMembers(const boost::json::object& jwk) {
  auto names = DefinedNames(jwk);
  if (!names) return std::unexpected(names.error());
  boost::json::object out;
  for (std::string_view name : *names) {
    auto value = Member(jwk, name);
    if (!value) return Refuse(400, "malformed", "JWK lacks " + std::string(name));
    out[name] = *value;
  }
  return out;
}

// Hashes a rebuilt text rather than the JSON as received, so member order, spacing and extra
// members do not change the result. An EC key is hashed as
// {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
Answer<std::string> Thumbprint(const boost::json::object& jwk) {
  auto definedNames = DefinedNames(jwk);
  if (!definedNames) return std::unexpected(definedNames.error());
  const std::vector<std::string_view>& names = *definedNames;
  // The required members in lexicographic order, no white space; the values
  // are base64url or fixed names, which need no escaping.
  std::string canonical = "{";
  for (std::string_view name : names) {
    auto value = Member(jwk, name);
    if (!value) return Refuse(400, "malformed", "JWK lacks " + std::string(name));
    // Before the first member the text is just the opening brace, size 1, so commas land only
    // between members.
    if (canonical.size() > 1) canonical += ',';
    canonical += boost::json::serialize(boost::json::string(name)) + ":" +
                 boost::json::serialize(boost::json::string(*value));
  }
  canonical += '}';
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size(), digest);
  return Base64UrlEncode(Span(digest, sizeof digest));
}

}  // namespace vantro::acme::internal

// External account binding (RFC 8555, 7.3.4): with ACME_EAB_REQUIRED=true a
// new account must carry a JWS, MACed (HS256/384/512) with a key the
// administrator made, over the account's own key. Keys are records of the
// store, and each binds one account only: it is spent when that account has
// been saved, never by a refused one.
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "acme/acme.h"
#include "acme/internal.h"
#include "config/config.h"
#include "log/log.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::acme {

using namespace internal;

// Issues one-time MAC keys and checks that a new account presents one. A key starts as a record
// without an account; CheckExternalBinding verifies a binding against it and returns its kid
// without changing anything, and SpendExternalBinding later adds the account member that makes
// further checks refuse it. Since nothing marks the key in between, the caller has to hold
// LockExternalBindings from the check until the key is spent.
Result<EabKey> CreateEabKey() {
  EabKey k{RandomToken(12), RandomToken(32)};
  boost::json::object o{{"hmacKey", k.hmacKey}, {"createdAt", Now()}};
  if (auto w = WriteRecord(RecordKind::kEabKey, k.kid, boost::json::serialize(o) + "\n"); !w) {
    return Fail(w.error());
  }
  return k;
}

namespace internal {
namespace {

// Null for any other name, asymmetric algorithms and "none" included; the caller turns that into a
// 400.
const EVP_MD* MacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// A missing member and one of another type both give null, so callers need one test. The pointer
// is into o and lasts only as long as that value does.
const boost::json::string* Str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

}  // namespace

bool EabRequired() { return config::Current().acmeEabRequired; }

// The mutex is shared by all callers and held for as long as the returned lock lives; dropping the
// result releases it at once. The check and spend functions do not take it themselves.
std::unique_lock<std::mutex> LockExternalBindings() {
  static std::mutex mu;
  return std::unique_lock(mu);
}

// Returns the kid to spend, or an empty string when no binding was sent and none is required, in
// which case there is nothing to spend. A binding that is sent gets checked even when it is
// optional.
Answer<std::string> CheckExternalBinding(const boost::json::object& payload, const std::string& url,
                                         const std::string& accountThumbprint) {
  auto field = payload.find("externalAccountBinding");
  if (field == payload.end()) {
    if (EabRequired()) {
      return Refuse(400, "externalAccountRequired",
                    "this server requires an external account binding");
    }
    return std::string();
  }
  if (!field->value().is_object())
    return Refuse(400, "malformed", "externalAccountBinding is not a JWS");
  const auto& jws = field->value().get_object();
  const auto *prot = Str(jws, "protected"), *body = Str(jws, "payload"),
             *sig = Str(jws, "signature");
  if (prot == nullptr || body == nullptr || sig == nullptr) {
    return Refuse(400, "malformed", "externalAccountBinding is not a flattened JWS");
  }
  auto headerBytes = Base64UrlDecode(*prot);
  auto header =
      headerBytes ? ParseJson(std::string(headerBytes->begin(), headerBytes->end())) : std::nullopt;
  auto bodyBytes = Base64UrlDecode(*body);
  auto mac = Base64UrlDecode(*sig);
  if (!header || !header->is_object() || !bodyBytes || !mac) {
    return Refuse(400, "malformed", "externalAccountBinding is not a flattened JWS");
  }
  const auto& h = header->get_object();
  const auto *alg = Str(h, "alg"), *kid = Str(h, "kid"), *hurl = Str(h, "url");
  const EVP_MD* md = alg != nullptr ? MacDigest(*alg) : nullptr;
  // The null tests come first because the later ones dereference. IsIdText must pass before the
  // client's kid is used to look up a record.
  if (md == nullptr || kid == nullptr || hurl == nullptr || h.contains("nonce") || *hurl != url ||
      !IsIdText(*kid)) {
    return Refuse(400, "malformed",
                  "the binding needs alg HS256/384/512, kid, this url and no nonce");
  }
  // Its payload is the account key itself.
  auto inner = ParseJson(std::string(bodyBytes->begin(), bodyBytes->end()));
  // A payload that is not an object gives an empty thumbprint, which then fails the comparison
  // with the account's.
  auto innerThumbprint =
      inner && inner->is_object() ? Thumbprint(inner->get_object()) : Answer<std::string>();
  if (!inner || !innerThumbprint || *innerThumbprint != accountThumbprint) {
    return Refuse(400, "malformed", "the binding does not sign this account's key");
  }

  auto text = ReadRecord(RecordKind::kEabKey, *kid);
  auto record = text ? ParseJson(*text) : std::nullopt;
  // Also guarantees that hmacKey is a string, which the dereference below relies on.
  if (!record || !record->is_object() || Str(record->get_object(), "hmacKey") == nullptr) {
    return Refuse(403, "unauthorized", "unknown external account key");
  }
  auto& rec = record->get_object();
  if (rec.contains("account"))
    return Refuse(403, "unauthorized", "this external account key is used already");
  auto key = Base64UrlDecode(*Str(rec, "hmacKey"));
  if (!key) return Refuse(500, "serverInternal", "the external account key is damaged");
  utils::Wiped wipe{*key};
  // The MAC covers the encoded text as received, joined by a dot, not the decoded bytes.
  const std::string input = std::string(*prot) + "." + std::string(*body);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  HMAC(md, key->data(), static_cast<int>(key->size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &outLen);
  // The length is compared first because CRYPTO_memcmp reads outLen bytes from both sides: 32 for
  // HS256, so a shortened MAC is refused. Its running time does not depend on where the bytes
  // differ.
  if (mac->size() != outLen || CRYPTO_memcmp(mac->data(), out, outLen) != 0) {
    return Refuse(403, "unauthorized", "the external account binding's MAC does not verify");
  }
  return std::string(*kid);
}

// Expects a kid that CheckExternalBinding returned under the lock still held, as it does not look
// for an earlier account. The record is read again and written back whole, so its other members
// survive.
Answer<void> SpendExternalBinding(const std::string& kid, const std::string& accountId) {
  auto text = ReadRecord(RecordKind::kEabKey, kid);
  auto record = text ? ParseJson(*text) : std::nullopt;
  if (!record || !record->is_object()) {
    return Refuse(500, "serverInternal", "the external account key is damaged");
  }
  auto& rec = record->get_object();
  rec["account"] = accountId;
  if (auto w = WriteRecord(RecordKind::kEabKey, kid, boost::json::serialize(rec) + "\n"); !w) {
    log::Printf("acme: " + w.error());
    return Refuse(500, "serverInternal", "the external account key could not be updated");
  }
  return {};
}

}  // namespace internal
}  // namespace vantro::acme

// Issuing intermediates: their creation by the root (and rollover), the list
// of them with their state, and the revocation of one by the root.
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "ca/ca.h"
#include "ca/internal.h"
#include "log/log.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::ca {
namespace {

constexpr unsigned kDigitalSignature = 1u << 0;
constexpr unsigned kKeyCertSign = 1u << 5;
constexpr unsigned kCrlSign = 1u << 6;
constexpr size_t kIdBytes = 8;

Result<std::string> RandomPassword() {
  uint8_t bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("crypto/rand: random source failed");
  std::string out = utils::Base64UrlEncode(bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

// The key password of the intermediates that exist (unwrapped with the root
// password, and its wrapped form kept as it is), or a fresh one for the first.
struct KeyPassword {
  std::string plain;  // a secret
  std::string wrapped;
};
Result<KeyPassword> KeyPasswordFor(Store& store, std::string_view rootPassword) {
  auto ids = store.ListIntermediates();
  if (!ids) return Fail(ids.error());
  if (!ids->empty()) {
    auto current = store.ReadCurrentIntermediate();
    if (!current) return Fail(current.error());
    auto record = store.ReadIntermediate(current->value_or(ids->back()));
    if (!record) return Fail(record.error());
    utils::Wiped key{record->key};
    auto plain =
        utils::RunOnPool([&] { return UnwrapUnderRootPassword(record->wrapped, rootPassword); });
    if (!plain) return Fail(plain.error());
    return KeyPassword{std::move(*plain), record->wrapped};
  }
  auto plain = RandomPassword();
  if (!plain) return Fail(plain.error());
  auto wrapped = utils::RunOnPool([&] { return WrapUnderRootPassword(*plain, rootPassword); });
  if (!wrapped) {
    utils::Wipe(*plain);
    return Fail(wrapped.error());
  }
  return KeyPassword{std::move(*plain), std::move(*wrapped)};
}

std::string DefaultCommonName(const crt::Certificate& root, std::string_view id) {
  std::string cn = "Vantro";
  if (auto subject = crt::SummarizeName(root.subject); subject && !subject->CommonName.empty()) {
    cn = subject->CommonName;
  }
  // The key's id tells two intermediates of one root apart by name too.
  return cn + " Issuing CA " + std::string(id.substr(0, 8));
}

Result<crt::IssuanceTemplate> TemplateFor(const crt::Certificate& root,
                                          const IntermediateRequest& request, std::string_view id) {
  crt::IssuanceTemplate tmpl;
  tmpl.commonName = request.commonName.empty() ? DefaultCommonName(root, id) : request.commonName;
  tmpl.isCA = true;
  // Leaves only: a stolen intermediate key cannot make further CAs.
  tmpl.pathLen = 0;
  tmpl.keyUsage = kDigitalSignature | kKeyCertSign | kCrlSign;
  // A verifier checks every CA in the path; repeating the root's subtrees
  // states them where the leaves are checked first.
  auto permitted = crt::PermittedNamesOf(root);
  if (!permitted) return Fail(permitted.error());
  if (*permitted) {
    tmpl.permittedDNSDomains = (*permitted)->dns;
    tmpl.permittedIPRanges = (*permitted)->ip;
  }
  crt::ApplyPublicUrl(tmpl);  // the root's CRL and certificate
  auto serial = crt::RandomSerial();
  if (!serial) return Fail(serial.error());
  tmpl.serialMagnitude = std::move(*serial);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  tmpl.notBefore = now;
  tmpl.notAfter = std::min(crt::AddYearsLocal(now, request.validityYears), root.notAfter);
  return tmpl;
}

// The id: the first octets of the key identifier, in hex.
Result<std::string> IdOf(EVP_PKEY* key) {
  uint8_t* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return Fail("cannot encode the intermediate's public key");
  Bytes spki(der, der + len);
  OPENSSL_free(der);
  auto keyId = crt::KeyIdentifier(spki);
  if (!keyId) return Fail(keyId.error());
  return utils::Hex(Span(keyId->data(), std::min(keyId->size(), kIdBytes)));
}

}  // namespace

Result<void> CheckIntermediateRequest(const IntermediateRequest& request) {
  if (request.validityYears < 1 || request.validityYears > 30) {
    return Fail("validityyears must be between 1 and 30", ErrorKind::kInvalidInput);
  }
  if (request.commonName.size() > 64) {
    return Fail("CommonName must be at most 64 characters", ErrorKind::kInvalidInput);
  }
  return {};
}

Result<NewIntermediate> CreateIntermediate(Store& store, const Issuer& root,
                                           std::string_view rootPassword,
                                           const IntermediateRequest& request) {
  if (auto ok = CheckIntermediateRequest(request); !ok) return Fail(ok.error());
  // One at a time: two rollovers at once would each make itself current.
  static std::mutex creating;
  std::lock_guard serial(creating);

  auto password = KeyPasswordFor(store, rootPassword);
  if (!password) return Fail(password.error());
  utils::Wiped plain{password->plain};
  auto key = utils::RunOnPool([&] { return crt::GenerateKey(request.keyType); });
  if (!key) return Fail(key.error());
  auto id = IdOf(key->get());
  if (!id) return Fail(id.error());
  auto tmpl = TemplateFor(root.Certificate(), request, *id);
  if (!tmpl) return Fail(tmpl.error());
  auto der = root.Sign(*tmpl, key->get());
  if (!der) return Fail(der.error());
  auto keyPem = EncryptKeyPem(key->get(), *plain);
  if (!keyPem) return Fail(keyPem.error());
  utils::Wiped keyWipe{*keyPem};

  IntermediateRecord record{*id, crt::EncodePEM("CERTIFICATE", *der), *keyPem, password->wrapped};
  utils::Wiped recordKey{record.key};
  if (auto added = store.AddIntermediate(record); !added) return Fail(added.error());
  auto issuer = internal::OpenIntermediate(record, *plain);
  if (!issuer) return Fail(issuer.error());
  // Its CRL exists before the first leaf names it.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (auto crl = RefreshCrlIfStale(store, *issuer, now, kIntermediateCrlLifetimeSeconds); !crl) {
    return Fail(crl.error());
  }
  // The root's CRL too, which the intermediate names: a verifier that checks
  // the whole chain needs both.
  if (auto crl = RefreshCrlIfStale(store, root, now, CrlLifetimeOf(store, CrlOf::kRoot)); !crl) {
    return Fail(crl.error());
  }
  internal::KeepUnlocked(*id, std::move(*issuer));
  if (auto current = store.SetCurrentIntermediate(*id); !current) return Fail(current.error());
  log::Printf("issuing: intermediate " + *id + " created and current");
  return NewIntermediate{*id, record.cert, *plain};
}

Result<std::vector<IntermediateInfo>> Intermediates(Store& store) {
  auto ids = store.ListIntermediates();
  if (!ids) return Fail(ids.error());
  auto current = store.ReadCurrentIntermediate();
  if (!current) return Fail(current.error());
  std::vector<IntermediateInfo> out;
  for (const std::string& id : *ids) {
    auto record = store.ReadIntermediate(id);
    if (!record) return Fail(record.error());
    utils::Wiped key{record->key};
    auto cert = internal::IntermediateCertificate(*record);
    if (!cert) return Fail(cert.error());
    auto revoked = IsRevoked(store, CrlOf::kRoot, (*cert)->serial);
    if (!revoked) return Fail(revoked.error());
    out.push_back(IntermediateInfo{id, *cert, *current == id,
                                   internal::UnlockedIntermediate(id).has_value(), *revoked});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const IntermediateInfo& a, const IntermediateInfo& b) {
                     // Made within one second: the current one is the newer.
                     if (a.cert->notBefore != b.cert->notBefore)
                       return a.cert->notBefore < b.cert->notBefore;
                     return !a.current && b.current;
                   });
  return out;
}

Result<std::vector<Bytes>> ChainOf(Store& store, Span certDer) {
  auto root = RootCertificate(store);
  if (!root) return Fail(root.error());
  if (crt::IsIssuedBy(certDer, (*root)->der)) return std::vector<Bytes>{(*root)->der};
  auto ids = store.ListIntermediates();
  if (!ids) return Fail(ids.error());
  for (const std::string& id : *ids) {
    auto record = store.ReadIntermediate(id);
    if (!record) return Fail(record.error());
    utils::Wiped key{record->key};
    auto cert = internal::IntermediateCertificate(*record);
    if (!cert) return Fail(cert.error());
    // The intermediate must still chain to the current root too.
    if (crt::IsIssuedBy(certDer, (*cert)->der) && crt::IsIssuedBy((*cert)->der, (*root)->der)) {
      return std::vector<Bytes>{(*cert)->der, (*root)->der};
    }
  }
  // A chain that does not hold is worse than none: after the root was
  // replaced, the old certificates no longer chain to it.
  return Fail("the certificate was not issued by the current root CA", ErrorKind::kNotFound);
}

std::vector<CrlOf> IssuerCrls(Store& store) {
  std::vector<CrlOf> out{CrlOf::kRoot};
  if (auto ids = store.ListIntermediates()) {
    for (std::string& id : *ids) out.push_back(CrlOf::Intermediate(std::move(id)));
  }
  return out;
}

Result<void> RevokeIntermediate(Store& store, const Issuer& root, std::string_view id, int reason,
                                int64_t now) {
  auto record = store.ReadIntermediate(id);
  if (!record) return Fail(record.error());
  utils::Wiped key{record->key};
  auto cert = internal::IntermediateCertificate(*record);
  if (!cert) return Fail(cert.error());
  // Issuance stops using it first: a crash between the two leaves it unused
  // but not revoked, never revoked and still signing.
  auto current = store.ReadCurrentIntermediate();
  if (!current) return Fail(current.error());
  if (*current == id) {
    if (auto cleared = store.SetCurrentIntermediate(""); !cleared) return cleared;
  }
  return Revoke(store, root, (*cert)->serial, reason, now, CrlLifetimeOf(store, root.Crl()));
}

// ---- An intermediate signed by another CA (import, sub-CA) ----

Result<NewIntermediate> AddOutsideIntermediate(Store& store, std::string_view certPem,
                                               EVP_PKEY* key, std::string_view rootPassword) {
  auto password = KeyPasswordFor(store, rootPassword);
  if (!password) return Fail(password.error());
  utils::Wiped plain{password->plain};
  auto id = IdOf(key);
  if (!id) return Fail(id.error());
  auto keyPem = EncryptKeyPem(key, *plain);
  if (!keyPem) return Fail(keyPem.error());
  utils::Wiped keyWipe{*keyPem};
  IntermediateRecord record{*id, std::string(certPem), *keyPem, password->wrapped};
  utils::Wiped recordKey{record.key};
  if (auto added = store.AddIntermediate(record); !added) return Fail(added.error());
  auto issuer = internal::OpenIntermediate(record, *plain);
  if (!issuer) return Fail(issuer.error());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (auto crl = RefreshCrlIfStale(store, *issuer, now, kIntermediateCrlLifetimeSeconds); !crl) {
    return Fail(crl.error());
  }
  internal::KeepUnlocked(*id, std::move(*issuer));
  if (auto current = store.SetCurrentIntermediate(*id); !current) return Fail(current.error());
  log::Printf("issuing: intermediate " + *id + " signed by another CA, brought in and current");
  return NewIntermediate{*id, record.cert, *plain};
}

}  // namespace vantro::ca

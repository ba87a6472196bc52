// The root offline: its key exported for safekeeping, removed from the store,
// and brought back for one request at a time for the few acts only the root
// may do. Also the rekey of the stored root key with the strong parameters.
#include <openssl/x509.h>

#include <ctime>

#include "ca/ca.h"
#include "crt/crt.h"
#include "log/log.h"
#include "utils/openssl_ptr.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::ca {
namespace {

// The key of a PEM key file, decrypted with password (any PBES2 parameters);
// an unencrypted file opens only with the empty password.
Result<crt::PKey> DecryptKeyFile(std::string_view pem, std::string_view password) {
  auto block = crt::DecodeFirstPEM(pem);
  if (!block) return Fail("the key file holds no PEM block", ErrorKind::kInvalidInput);
  utils::Wiped der{std::move(block->bytes)};
  if (block->type == "PRIVATE KEY") {
    if (!password.empty()) return Fail("incorrect password", ErrorKind::kWrongPassword);
    auto key = crt::ParsePKCS8PrivateKey(*der);
    if (!key) return Fail(key.error().text(), ErrorKind::kInvalidInput);
    return key;
  }
  if (block->type != "ENCRYPTED PRIVATE KEY") {
    return Fail("the key file holds no PKCS #8 key", ErrorKind::kInvalidInput);
  }
  return crt::DecodeRootKeyOnPool(*der, password);
}

bool SameKey(EVP_PKEY* key, const crt::Certificate& cert) {
  const unsigned char* p = cert.subjectPublicKeyInfo.data();
  utils::PKeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(cert.subjectPublicKeyInfo.size())));
  return pub && EVP_PKEY_eq(key, pub.get()) == 1;
}

}  // namespace

bool RootOffline(Store& store) {
  return store.HasRoot() && !store.HasRootKey() && !RootOnToken(store);
}

Result<Issuer> UnlockRootForAct(Store& store, std::string_view password,
                                std::optional<std::string_view> rootKeyPem) {
  if (store.HasRootKey() || RootOnToken(store)) return UnlockRoot(store, password);
  if (!rootKeyPem || rootKeyPem->empty()) {
    return Fail("the root key is offline: send the root key file as \"rootKey\" with this request",
                ErrorKind::kInvalidInput);
  }
  auto cert = RootCertificate(store);
  if (!cert) return Fail(cert.error());
  auto key = DecryptKeyFile(*rootKeyPem, password);
  if (!key) return Fail(key.error());
  if (!SameKey(key->get(), **cert)) {
    return Fail("rootKey is not the key of the root certificate", ErrorKind::kInvalidInput);
  }
  return Issuer(*cert, std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free), CrlOf::kRoot);
}

Result<std::string> ExportRootKey(Store& store, std::string_view password) {
  if (RootOnToken(store)) return Fail(std::string(kRootKeyOnToken), ErrorKind::kInvalidInput);
  if (!store.HasRootKey()) {
    return Fail("the root key is offline: it is no longer in the store", ErrorKind::kNotFound);
  }
  auto text = store.ReadRootKey();
  if (!text) return Fail(text.error());
  utils::Wiped stored{std::move(*text)};
  auto key = DecryptKeyFile(*stored, password);
  if (!key) return Fail(key.error());
  // Without a password there is nothing to strengthen; with the strong
  // parameters already, the stored bytes are the export.
  if (password.empty() || IsStrongKeyFile(*stored)) return std::string(*stored);
  return utils::RunOnPool([&] { return EncryptKeyPemStrong(key->get(), password); });
}

Result<void> TakeRootOffline(Store& store, std::string_view password) {
  if (RootOnToken(store)) return Fail(std::string(kRootKeyOnToken), ErrorKind::kInvalidInput);
  if (!store.HasRoot()) return Fail("no root CA has been created yet", ErrorKind::kNotFound);
  if (!store.HasRootKey()) return Fail("the root is offline already", ErrorKind::kAlreadyExists);
  auto current = store.ReadCurrentIntermediate();
  if (!current) return Fail(current.error());
  if (!*current) {
    return Fail(
        "create an issuing intermediate first: without the root key nothing could be "
        "issued",
        ErrorKind::kInvalidInput);
  }
  auto root = UnlockRoot(store, password);
  if (!root) return Fail(root.error());
  // Logins check the root password against the intermediates' wrapped key
  // password once the key is gone: it must open with this password.
  auto record = store.ReadIntermediate(**current);
  if (!record) return Fail(record.error());
  utils::Wiped key{record->key};
  auto unwrapped =
      utils::RunOnPool([&] { return UnwrapUnderRootPassword(record->wrapped, password); });
  if (!unwrapped) {
    return Fail(
        "the intermediate's key password does not open with this root password; rekey "
        "first: " +
        unwrapped.error());
  }
  utils::Wipe(*unwrapped);
  // The last CRL the root signs without a ceremony: a year long.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (auto crl = ResignCrl(store, *root, now, kOfflineRootCrlLifetimeSeconds); !crl) {
    return Fail(crl.error());
  }
  if (auto removed = store.RemoveRootKey(); !removed) return removed;
  log::Printf("root: the key was removed from the store; the root is offline");
  return {};
}

Result<void> RekeyRoot(Store& store, std::string_view password,
                       std::optional<std::string_view> newPassword) {
  if (RootOnToken(store)) return Fail(std::string(kRootKeyOnToken), ErrorKind::kInvalidInput);
  if (!store.HasRootKey()) {
    return Fail("the root key is offline: it is no longer in the store", ErrorKind::kNotFound);
  }
  const std::string_view target = newPassword ? *newPassword : password;
  if (target.empty()) {
    return Fail("a root key file needs a password", ErrorKind::kInvalidInput);
  }
  auto text = store.ReadRootKey();
  if (!text) return Fail(text.error());
  utils::Wiped stored{std::move(*text)};
  auto key = DecryptKeyFile(*stored, password);
  if (!key) return Fail(key.error());
  // Unwrapped before anything changes: a wrong password changes nothing.
  struct Rewrap {
    std::string id, wrapped;
  };
  std::vector<Rewrap> rewraps, otherRewraps;
  if (newPassword && *newPassword != password) {
    auto ids = store.ListIntermediates();
    if (!ids) return Fail(ids.error());
    for (const std::string& id : *ids) {
      auto record = store.ReadIntermediate(id);
      if (!record) return Fail(record.error());
      utils::Wiped recordKey{record->key};
      auto wrapped = utils::RunOnPool([&]() -> Result<std::string> {
        auto plain = UnwrapUnderRootPassword(record->wrapped, password);
        if (!plain) return plain;
        utils::Wiped wipe{std::move(*plain)};
        return WrapUnderRootPassword(*wipe, *newPassword);
      });
      if (!wrapped) return Fail(wrapped.error());
      rewraps.push_back({id, std::move(*wrapped)});
    }
    // ACME's and the SSH CA's key passwords too: logins unlock them with the
    // root password.
    auto others = store.ReadOtherWrapped();
    if (!others) return Fail(others.error());
    for (const auto& [name, old] : *others) {
      auto wrapped = utils::RunOnPool([&]() -> Result<std::string> {
        auto plain = UnwrapUnderRootPassword(old, password);
        if (!plain) return plain;
        utils::Wiped wipe{std::move(*plain)};
        return WrapUnderRootPassword(*wipe, *newPassword);
      });
      if (!wrapped) return Fail(wrapped.error().Prefixed(name + ": "));
      otherRewraps.push_back({name, std::move(*wrapped)});
    }
  }
  auto pem = utils::RunOnPool([&] { return EncryptKeyPemStrong(key->get(), target); });
  if (!pem) return Fail(pem.error());
  utils::Wiped pemWipe{*pem};
  if (auto replaced = store.ReplaceRootKey(*pem); !replaced) return replaced;
  for (const Rewrap& r : rewraps) {
    if (auto done = store.ReplaceIntermediateWrapped(r.id, r.wrapped); !done) return done;
  }
  for (const Rewrap& r : otherRewraps) {
    if (auto done = store.ReplaceOtherWrapped(r.id, r.wrapped); !done) return done;
  }
  log::Printf("root: the key file was rewritten with stronger parameters");
  return {};
}

}  // namespace vantro::ca

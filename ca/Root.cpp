// The root CA: its creation, its certificate, and the one loader of its key.
#include <mutex>

#include "ca/ca.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::ca {

Result<void> CreateRoot(Store& store, const model::CreateRootCertRequest& data) {
  // A key already on a token: the request names it, or ROOT_KEY_URI does.
  const std::string& tokenUri = data.KeyURI.empty() ? ConfiguredRootKeyUri() : data.KeyURI;
  if (!tokenUri.empty()) return CreateRootForTokenKey(store, data, tokenUri);
  if (auto ok = crt::CheckRootRequest(data); !ok) return ok;
  // An existing root is refused before a key costs a quarter second of CPU
  // (the store's creation still guards against a concurrent one).
  if (auto free = store.CheckRootFree(); !free) return free;
  auto files = crt::EncodeRootKeyCertificate(data);
  if (!files) return Fail(files.error());
  utils::Wiped keyPem{files->key};
  return store.CreateRoot(files->cert, *keyPem);
}

Result<std::shared_ptr<const crt::Certificate>> RootCertificate(Store& store) {
  // Parsed once per version of the file: every issuance and the page's root
  // endpoints read it.
  static std::mutex mu;
  static uint64_t cachedVersion = 0;
  static std::shared_ptr<const crt::Certificate> cached;
  const uint64_t version = store.RootVersion();
  {
    std::lock_guard lock(mu);
    if (version != 0 && version == cachedVersion && cached) return cached;
  }
  auto text = store.ReadRootCertificate();
  if (!text) return Fail(text.error());
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return Fail(store.RootCertificateName() + " holds no PEM block");
  if (block->type != "CERTIFICATE") {
    return Fail(store.RootCertificateName() + " holds no certificate");
  }
  auto cert = crt::ParseCertificateDER(block->bytes);
  if (!cert) return Fail(cert.error());
  std::shared_ptr<const crt::Certificate> shared(std::move(*cert));
  std::lock_guard lock(mu);
  cachedVersion = version;
  cached = shared;
  return shared;
}

Result<Issuer> UnlockRoot(Store& store, std::string_view password) {
  auto token = CheckTokenRootPassword(store, password);
  if (!token) return Fail(token.error());
  if (*token) {
    auto cert = RootCertificate(store);
    if (!cert) return Fail(cert.error());
    auto key = LoadTokenKeyFor(**token, **cert);
    if (!key) return Fail(key.error());
    return Issuer(*cert, std::move(*key), CrlOf::kRoot);
  }
  if (RootOffline(store)) {
    return Fail("the root key is offline: send the root key file as \"rootKey\" with this request",
                ErrorKind::kInvalidInput);
  }
  auto root = store.LoadRoot(password);
  if (!root) return Fail(root.error());
  return Issuer(std::shared_ptr<const crt::Certificate>(std::move(root->cert)),
                std::shared_ptr<EVP_PKEY>(root->key.release(), EVP_PKEY_free), CrlOf::kRoot);
}

namespace {

Result<void> CheckRootPasswordOffline(Store& store, std::string_view password) {
  auto unwrapped = IssuingKeyPassword(store, password);
  if (!unwrapped) {
    if (unwrapped.error().kind() == ErrorKind::kWrongPassword) {
      return Fail("incorrect password", ErrorKind::kWrongPassword);
    }
    return Fail(unwrapped.error());
  }
  utils::Wipe(*unwrapped);
  return {};
}

}  // namespace

Result<void> CheckRootPassword(Store& store, std::string_view password) {
  auto token = CheckTokenRootPassword(store, password);
  if (!token) return Fail(token.error());
  if (*token) return {};
  // An offline root leaves the intermediates' key password, wrapped under the
  // root password, as the one thing to check it against.
  if (RootOffline(store)) return CheckRootPasswordOffline(store, password);
  auto text = store.ReadRootKey();
  if (!text) return Fail(text.error());
  utils::Wiped textWipe{*text};
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return Fail("failed to parse CA key PEM");
  utils::Wiped derWipe{block->bytes};
  const Bytes& der = block->bytes;
  // A root made with an empty password keeps its key unencrypted; then only
  // the empty password is right.
  if (crt::ParsePKCS8PrivateKey(der)) {
    if (!password.empty()) return Fail("incorrect password", ErrorKind::kWrongPassword);
    return {};
  }
  auto key = crt::DecodeRootKeyOnPool(der, password);
  if (!key) {
    if (key.error().kind() == ErrorKind::kUnavailable ||
        key.error().kind() == ErrorKind::kWrongPassword) {
      return Fail(key.error());
    }
    return Fail(key.error().Prefixed("failed to decrypt CA key: "));
  }
  return {};
}

}  // namespace vantro::ca

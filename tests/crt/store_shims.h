#pragma once
// The store-touching operations these crt tests exercise moved to ca/ (crt
// keeps only the encodings). The old names call ca here, so the tests keep
// their assertions unchanged.
#include <openssl/evp.h>

#include "ca/ca.h"
#include "crt/crt.h"

namespace vantro::crt {

inline ca::Issuer IssuerOf(const RootCA& root) {
  auto cert = ParseCertificateDER(root.cert->der);
  EVP_PKEY_up_ref(root.key.get());
  return ca::Issuer(std::shared_ptr<const Certificate>(std::move(*cert)),
                    std::shared_ptr<EVP_PKEY>(root.key.get(), EVP_PKEY_free), ca::CrlOf::kRoot);
}

inline Result<void> CreateRootKeyCertificate(const model::CreateRootCertRequest& data) {
  return ca::CreateRoot(ca::Files(), data);
}
inline Result<std::optional<Bytes>> LoadStoredCRL() {
  return ca::LoadCrl(ca::Files(), ca::CrlOf::kRoot);
}
inline Result<void> RevokeSerial(const RootCA& root, Span serial, int reason, int64_t now) {
  return ca::Revoke(ca::Files(), IssuerOf(root), serial, reason, now);
}
inline Result<bool> RefreshCrlIfStale(const RootCA& root, int64_t now) {
  return ca::RefreshCrlIfStale(ca::Files(), IssuerOf(root), now);
}

}  // namespace vantro::crt

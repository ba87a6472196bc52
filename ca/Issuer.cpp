// The one signer: every certificate and CRL is signed through an Issuer, which
// alone holds its key. Today the key lives in memory (the root, unlocked for
// one request, and the ACME intermediate); a key on a token would be another
// way behind the same calls.
#include "ca/ca.h"

namespace vantro::ca {

Issuer::Issuer(std::shared_ptr<const crt::Certificate> cert, std::shared_ptr<EVP_PKEY> key,
               CrlOf crl)
    : cert_(std::move(cert)), key_(std::move(key)), crl_(crl) {}

Result<Bytes> Issuer::Sign(const crt::IssuanceTemplate& tmpl, EVP_PKEY* subjectKey) const {
  return crt::EncodeCertificate(tmpl, subjectKey, cert_.get(), key_.get());
}

Result<Bytes> Issuer::SignTbs(Span tbs) const { return crt::SignTbs(tbs, key_.get()); }

Result<Bytes> Issuer::SignatureAlgorithm() const { return crt::SignatureAlgorithmOf(key_.get()); }

Result<Bytes> Issuer::SignCrl(const crt::CrlContent& content) const {
  return crt::EncodeCRL(content, *cert_, key_.get());
}

}  // namespace vantro::ca

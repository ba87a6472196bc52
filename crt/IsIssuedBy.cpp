// Whether a certificate names the issuer as its issuer and carries a valid
// signature by the issuer's key: a chain put together from the store must
// hold, even after the root was replaced.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "crt/crt.h"

namespace vantro::crt {

bool IsIssuedBy(Span certDer, Span issuerDer) {
  utils::X509Ptr cert = ParseX509(certDer);
  utils::X509Ptr issuer = ParseX509(issuerDer);
  if (!cert || !issuer) return false;
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.get());
  const bool ok =
      issuerKey != nullptr &&
      X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(issuer.get())) == 0 &&
      X509_verify(cert.get(), issuerKey) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace vantro::crt

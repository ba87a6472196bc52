// /api/certs/renew: a new key and certificate with the old one's subject,
// names, key type and lifetime, replacing the stored pair in one step.
#include <openssl/crypto.h>

#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "crt/crt.h"
#include "utils/openssl_ptr.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

// The new pair as the two PEM texts the store keeps; the key text is wiped by
// the caller.
Result<utils::CertificateFiles> EncodePair(const crt::Bytes& cert, EVP_PKEY* key) {
  auto keyFile = crt::MarshalServerKey(key);
  if (!keyFile) return Fail(keyFile.error());
  utils::Wiped keyDer{keyFile->der};
  return utils::CertificateFiles{crt::EncodePEM("CERTIFICATE", cert),
                                 crt::EncodePEM(keyFile->label, *keyDer)};
}

}  // namespace

void RenewCert(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "cert.renew");
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  auto request = DecodeRenewCertRequest(*r.body);
  if (!request) return http::Error(w, "invalid JSON format", 400);
  utils::Cleanse wipe{request->CAKeyPassword};
  w.name = request->Domain;

  auto old = internal::ReadEntryCertificate(request->Domain);
  if (!old) return ErrorAnswer(w, old.error());

  auto root = internal::UnlockRootFor(w, r, request->CAKeyPassword, "renewal");
  if (!root) return;

  auto key = crt::GenerateKeyLike(**old);
  if (!key) return ErrorAnswer(w, key.error());
  auto cert = crt::RenewServerCert(*root->cert, root->key.get(), key->get(), **old);
  if (!cert) return internal::Fail500(w, "error creating server certificate:", cert.error());
  // The entry names the certificate that is now in the store.
  if (auto issued = crt::ParseCertificateDER(*cert)) {
    w.serial = crt::DecimalFromBigEndian((*issued)->serial);
  }
  auto pair = EncodePair(*cert, key->get());
  if (!pair) return internal::Fail500(w, "error saving private key:", pair.error());
  auto replaced = utils::ReplaceCertificateFiles(request->Domain, pair->cert, pair->key);
  OPENSSL_cleanse(pair->key.data(), pair->key.size());
  if (!replaced) {
    if (replaced.error().kind() == ErrorKind::kNotFound) {
      return http::Error(w, "Certificate not found", 404);
    }
    return internal::Fail500(w, "error saving certificate:", replaced.error());
  }
  internal::RefreshCrl(*root);
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"status": "success", "message": "Certificate renewed successfully"})");
}

}  // namespace vantro::api

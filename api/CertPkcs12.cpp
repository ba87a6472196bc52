// POST /api/certs/pkcs12 {"domain", "password", "legacy"}: the certificate,
// its key and the root CA as one password-protected PKCS #12 file, the form
// Windows, macOS, iOS and Android import.
#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "utils/openssl_ptr.h"

namespace vantro::api {

void CertPkcs12(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "key.download");
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  auto request = DecodePkcs12Request(*r.body);
  if (!request) return ErrorAnswer(w, Error(request.error(), ErrorKind::kInvalidInput));
  utils::Wiped passwordWipe{request->Password};
  w.name = request->Domain;
  // Refused before any file is read.
  if (request->Password.empty()) {
    return ErrorAnswer(w, Error("password is required", ErrorKind::kInvalidInput));
  }

  auto files = internal::FindCertFiles(request->Domain, internal::NeedKey::kYes);
  if (!files) return ErrorAnswer(w, files.error());
  w.serial = AuditSerial(files->cert);
  auto cert = internal::ReadPemFile(files->cert);
  if (!cert) return ErrorAnswer(w, cert.error());
  if (cert->type != "CERTIFICATE")
    return ErrorAnswer(w, Error(files->cert + " holds no certificate"));
  auto keyBlock = internal::ReadPemFile(files->key);
  if (!keyBlock) return ErrorAnswer(w, keyBlock.error());
  utils::Wiped keyWipe{keyBlock->bytes};
  auto key = crt::ParsePrivateKey(*keyBlock);
  if (!key) return ErrorAnswer(w, Error(files->key + ": " + key.error()));
  auto root = internal::LoadRootCertificate();
  if (!root) return ErrorAnswer(w, root.error());
  if (!crt::IsIssuedBy(cert->bytes, (*root)->der)) {
    return ErrorAnswer(
        w, Error("the certificate was not issued by the current root CA", ErrorKind::kNotFound));
  }

  auto p12 = crt::CreatePKCS12(key->get(), cert->bytes, (*root)->der, request->Domain,
                               request->Password, request->Legacy);
  if (!p12) return ErrorAnswer(w, p12.error());
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/x-pkcs12");
  h.Set("Content-Disposition",
        "attachment; filename=" + internal::Quoted(request->Domain + ".p12"));
  h.Set("Content-Length", std::to_string(p12->size()));
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(p12->data()), p12->size()));
}

}  // namespace vantro::api

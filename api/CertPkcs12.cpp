// POST /api/certs/pkcs12 {"domain", "password", "legacy"}: the certificate,
// its key, its issuing intermediate (if any) and the root CA as one password-protected PKCS #12
// file, the form Windows, macOS, iOS and Android import.
#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "ca/ca.h"
#include "utils/openssl_ptr.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::api {

void CertPkcs12(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "key.download");
  if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
  auto request = DecodePkcs12Request(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), request.error());
  utils::Wiped passwordWipe{request->Password};
  w.name = request->Domain;
  // Refused before any file is read.
  if (request->Password.empty()) {
    return ErrorAnswer(w, Error("password is required", ErrorKind::kInvalidInput));
  }

  auto files = internal::FindCertFiles(request->Domain, internal::NeedKey::kYes);
  if (!files) return ErrorAnswer(w, files.error());
  w.serial = AuditSerial(files->cert);
  auto pair =
      internal::ReadOnePair(*files, [&]() -> Result<std::pair<crt::PemBlock, crt::PemBlock>> {
        auto cert = internal::ReadPemFile(files->cert);
        if (!cert) return Fail(cert.error());
        if (cert->type != "CERTIFICATE") return Fail(files->cert + " holds no certificate");
        auto key = internal::ReadPemFile(files->key);
        if (!key) return Fail(key.error());
        return std::pair{std::move(*cert), std::move(*key)};
      });
  if (!pair) return ErrorAnswer(w, pair.error());
  const crt::PemBlock* cert = &pair->first;
  const crt::PemBlock* keyBlock = &pair->second;
  utils::Wiped keyWipe{pair->second.bytes};
  auto key = crt::ParsePrivateKey(*keyBlock);
  if (!key) return ErrorAnswer(w, Error(files->key + ": " + key.error()));
  auto chain = ca::ChainOf(ca::Files(), cert->bytes);
  if (!chain) return ErrorAnswer(w, chain.error());

  // Three key derivations of 600,000 iterations (both bags and the MAC):
  // long work, so it waits on the bounded pool like key generation.
  auto p12 = utils::RunOnPool([&] {
    return crt::CreatePKCS12(key->get(), cert->bytes, *chain, request->Domain, request->Password,
                             request->Legacy);
  });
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

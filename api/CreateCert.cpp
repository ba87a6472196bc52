// /api/certs/create: issues a server certificate under the root CA and stores
// it with its new key in a directory named after the first DNS name.
#include <chrono>
#include <string>

#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "auth/auth.h"
#include "crt/crt.h"
#include "log/log.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::api {
namespace {

using internal::Fail500;

constexpr std::string_view kSuccess =
    R"({"status": "success", "message": "Certificate created successfully"})";

// The certificate directory was made by this request: a failure removes it
// again, so a half-written certificate never blocks a new creation under the
// same name or breaks the listing.
void Undo(const std::string& dir) {
  if (auto removed = utils::RemoveAll(dir); !removed) {
    log::Printf("error removing incomplete certificate directory: " + removed.error());
  }
}

// Writes NAME.crt and NAME.key into the new directory dir; true when both
// were written and the success was answered.
bool Store(http::ResponseWriter& w, const std::string& dir, const std::string& name,
           const crt::Bytes& cert, EVP_PKEY* key) {
  const std::string base = dir + "/" + name;
  if (auto saved = crt::SavePEMFile(base + ".crt", "CERTIFICATE", cert); !saved) {
    Undo(dir);
    Fail500(w, "error saving certificate:", saved.error());
    return false;
  }
  auto keyFile = crt::MarshalServerKey(key);
  if (!keyFile) {
    Undo(dir);
    Fail500(w, "error saving private key:", keyFile.error());
    return false;
  }
  utils::Wiped keyDer{keyFile->der};
  auto saved = crt::SavePEMFile(base + ".key", keyFile->label, *keyDer);
  if (!saved) {
    Undo(dir);
    Fail500(w, "error saving private key:", saved.error());
    return false;
  }
  w.Write(kSuccess);
  return true;
}

}  // namespace

void CreateCert(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "cert.issue");
  if (r.method == "GET") return http::Error(w, "Method not allowed", 405);
  auto request = DecodeCreateCertRequest(*r.body);
  if (!request) return BodyErrorAnswer(w, request.error(), "invalid JSON format");
  utils::Wiped password{request->CAKeyPassword};
  if (!request->DNSNames.empty()) w.name = request->DNSNames.front();

  // Everything that can be refused without the root key, before it is
  // decrypted and before a key is generated: a refused request writes nothing.
  auto keyType = crt::CheckCertRequest(*request);
  if (!keyType) {
    if (keyType.error().kind() == ErrorKind::kInternal) {
      return Fail500(w, "error creating server certificate:", keyType.error());
    }
    return ErrorAnswer(w, keyType.error());
  }

  const auto started = std::chrono::steady_clock::now();
  // The password typed here is a password attempt like a login.
  auto root = internal::UnlockRootFor(w, r, *password, "certificate creation");
  if (!root) return;
  if (auto allowed = crt::CheckNameConstraints(*root->cert, request->DNSNames); !allowed) {
    return ErrorAnswer(w, allowed.error());
  }

  // Key generation waits on the bounded pool as the decryption did; a full
  // queue answers 503.
  auto serverKey = utils::RunOnPool([&] { return crt::GenerateKey(*keyType); });
  if (!serverKey && serverKey.error().kind() == ErrorKind::kUnavailable) {
    return ErrorAnswer(w, serverKey.error());
  }
  if (!serverKey) return Fail500(w, "error generating server key:", serverKey.error());

  auto cert = crt::CreateServerCert(*root->cert, root->key.get(), serverKey->get(), *request);
  if (!cert) return Fail500(w, "error creating server certificate:", cert.error());
  ObserveIssuance(std::chrono::steady_clock::now() - started);
  if (auto parsed = crt::ParseCertificateDER(*cert)) {
    w.serial = crt::DecimalFromBigEndian((*parsed)->serial);
  }

  // The first DNS name becomes a directory name: one path component or
  // nothing is created (a host name or address always is one).
  const std::string& name = request->DNSNames.front();
  if (!utils::IsValidName(name)) {
    return http::Error(w, "the first DNS name is not a valid certificate directory name", 400);
  }

  if (auto made = utils::CheckExistsOrCreateDir(name); !made) {
    return http::Error(w, made.error(), 500);
  }
  auto dir = utils::StorePath(name);
  if (!dir) return http::Error(w, dir.error(), 500);  // cannot happen: the directory was made
  // The password is at hand: keep the CRL fresh, once the issuance succeeded
  // (a refused request changes nothing in the store).
  if (Store(w, *dir, name, *cert, serverKey->get())) internal::RefreshCrl(*root);
}

}  // namespace vantro::api

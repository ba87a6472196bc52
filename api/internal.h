#pragma once
// Helpers shared by the api handlers; not part of the module's surface
// (api/api.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca/ca.h"
#include "crt/crt.h"
#include "http/http.h"
#include "utils/result.h"

namespace boost::json {
class object;
}  // namespace boost::json

namespace vantro::api {
class AuditedWriter;
}  // namespace vantro::api

namespace vantro::api::internal {

// The files of one stored certificate.
struct CertFiles {
  std::string cert;  // STORE/NAME/NAME.crt
  std::string key;   // STORE/NAME/NAME.key
};

// kIfStored: the key file's path, or "" for an entry signed for a request
// (its key stays with its holder).
enum class NeedKey { kNo, kYes, kIfStored };

// Where the certificate a client names lives, by the rules of the download
// endpoints: no or an empty name is invalid input ("domain parameter is
// required"); a name that is not one path component, or an absent certificate
// file, is "Certificate file not found"; an absent key file (when the key is
// needed) 409 NoKeyText(NAME), "no private key is stored for NAME; sign a new
// request"; no configured store is an internal failure.
// Only absence is "not found": a file that cannot be queried fails when read.
[[nodiscard]] std::string NoKeyText(std::string_view name);
[[nodiscard]] Result<CertFiles> FindCertFiles(const std::optional<std::string>& domain,
                                              NeedKey needKey);

// Identity of the directory holding a pair (its inode; 0 when it cannot be
// read). A renewal exchanges the whole directory, so it changes.
[[nodiscard]] uint64_t PairDirectory(const CertFiles& files);

// Runs read, which reads both files of one pair, again when a renewal
// exchanged the directory meanwhile: a new certificate never leaves with the
// old key, nor the reverse.
template <class Read>
auto ReadOnePair(const CertFiles& files, Read read) -> decltype(read()) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t before = PairDirectory(files);
    auto result = read();
    if (PairDirectory(files) == before) return result;
  }
  return Fail("the certificate is being renewed; try again", ErrorKind::kUnavailable);
}

// The text as an HTTP quoted-string for a Content-Disposition file name:
// quotes and backslashes escaped, control characters replaced, so a name can
// neither end the parameter early nor split the header.
[[nodiscard]] std::string Quoted(std::string_view text);

// The first PEM block of a store file, with the text naming the file in its
// failures ("... holds no PEM block").
[[nodiscard]] Result<crt::PemBlock> ReadPemFile(const std::string& path);

// The root CA certificate from the store; "no root CA has been created yet"
// (not found) while there is none.
[[nodiscard]] Result<std::shared_ptr<const crt::Certificate>> LoadRootCertificate();

// SHA-256 of the DER as colon-separated upper-case hex pairs.
[[nodiscard]] std::string Fingerprint(crt::Span der);

// The root certificate (DER) as an Apple configuration profile with one
// com.apple.security.root payload; identifiers and UUIDs derive from the
// certificate's bytes, so the same root always gives the same file.
[[nodiscard]] std::string AppleProfile(crt::Span der, std::string_view displayName);
// A configuration profile with an identity (com.apple.security.pkcs12, the
// PKCS #12 under its own password, which the device asks for) and the root
// (com.apple.security.root), so a client certificate installs in one step.
[[nodiscard]] std::string AppleIdentityProfile(crt::Span p12, crt::Span rootDer,
                                               std::string_view name);
// The PKCS #12 of entry request.Domain (key, certificate, root) under
// request.Password: "password is required", FindCertFiles' refusals (409 for
// an entry without a key), "the certificate was not issued by the current
// root CA". serial receives the certificate's, rootDer (when given) the root.
[[nodiscard]] Result<crt::Bytes> MakePkcs12(const model::Pkcs12Request& request,
                                            std::string* serial, crt::Bytes* rootDer);

// The plain-text 500 answer, then the standard-output line "words text".
void Fail500(http::ResponseWriter& w, std::string_view words, const std::string& text);

// The root certificate and its key, decrypted with password (wiped here). On
// failure the caller answers as issuance does: Fail500 with
// "error loading certificate and key:".
[[nodiscard]] Result<ca::Issuer> UnlockRoot(std::string& password);
// UnlockRoot for an operation that carries the root password (what: e.g.
// "revocation"), answering when it cannot go on: 429 while the client is
// throttled; 503 with Retry-After when the work pool is full, which is no
// password attempt; otherwise the attempt is counted, and a failure answered
// 500 "error loading certificate and key:". nullopt once answered.
[[nodiscard]] std::optional<ca::Issuer> UnlockRootFor(http::ResponseWriter& w,
                                                      const http::Request& r, std::string& password,
                                                      std::string_view what);

// The issuer of web issuance and renewal (ca::IssuingIssuer): the unlocked
// issuing intermediate needs no password; a locked one answers 503 unless the
// request carries the root password, and the root (without an intermediate)
// is unlocked as UnlockRootFor does. A password that was checked counts as an
// attempt. nullopt once answered.
[[nodiscard]] std::optional<ca::Issuer> IssuerFor(http::ResponseWriter& w, const http::Request& r,
                                                  std::string& password, std::string_view what);
// The root for a root-only act (ca::UnlockRootForAct): from the store, or the
// key file sent with this request while the root is offline (rootKey; the
// caller's request wipes both). Answers as UnlockRootFor; an offline root
// without the key is 400.
[[nodiscard]] std::optional<ca::Issuer> RootForAct(http::ResponseWriter& w, const http::Request& r,
                                                   std::string_view password,
                                                   std::string_view rootKey, std::string_view what);

// The issuer whose key signed cert (ca::IssuerOf), for its revocation: an
// unlocked intermediate needs no password; the root, or a locked
// intermediate, is unlocked with the request's password. A certificate none
// of this CA's issuers signed goes to the root's CRL, as before
// intermediates existed. Answers as IssuerFor.
[[nodiscard]] std::optional<ca::Issuer> SignerOf(http::ResponseWriter& w, const http::Request& r,
                                                 const crt::Certificate& cert,
                                                 std::string& password, std::string_view what);

// The certificate of a listed entry STORE/NAME/NAME.crt, for revocation and
// renewal: "Certificate not found" (not found) for a name the listing does not
// show (the root's directory included) or a missing file.
[[nodiscard]] Result<std::unique_ptr<crt::Certificate>> ReadEntryCertificate(
    const std::string& name);

// The password is at hand: re-sign the CRL if it is missing or past half its
// lifetime. A failure is logged, never the answer of the request that
// happened to carry the password.
void RefreshCrl(const ca::Issuer& root);

// The body of a CA act (/api/ca/...): the root password, the root key file
// while the root is offline ("rootKey"), and the act's own string or integer
// members; any other type is kInvalidInput naming the member. The secrets
// are wiped when the request is dropped, and in the parsed body at once.
class CaActRequest {
 public:
  CaActRequest() = default;
  CaActRequest(CaActRequest&&) = default;
  CaActRequest& operator=(CaActRequest&&) = default;
  ~CaActRequest();
  // The secrets: "password", "rootKey", "newPassword" ("" when absent).
  std::string password, rootKey, newPassword;
  bool hasNewPassword = false;
  // Other members: "" or def when absent.
  [[nodiscard]] std::string String(std::string_view key) const;
  [[nodiscard]] int64_t Int(std::string_view key, int64_t def) const;

 private:
  std::vector<std::pair<std::string, std::string>> strings_;
  std::vector<std::pair<std::string, int64_t>> ints_;
  friend Result<CaActRequest> ReadCaActRequest(http::Request& r);
};
[[nodiscard]] Result<CaActRequest> ReadCaActRequest(http::Request& r);

// The body's one JSON object, read up to maxBytes (kTooLarge beyond) and
// wiped once parsed, as bodies carrying a password are: the SSH routes.
[[nodiscard]] Result<boost::json::object> ReadJsonObject(http::Request& r, size_t maxBytes);

// ---- EST (api/EstWire.cpp) ----
// DER as base64 in lines of 64 characters, each ended by CR LF.
[[nodiscard]] std::string EstBase64(crt::Span der);
// A base64 body, white space anywhere allowed; nullopt when it is not base64.
[[nodiscard]] std::optional<crt::Bytes> EstDecodeBase64(std::string_view text);
// 200 with the certificates as a base64 certs-only PKCS #7 (the enrollment
// answers add "smime-type=certs-only" to the type, as RFC 7030 4.2.3 shows).
void EstAnswerCertificates(http::ResponseWriter& w, std::span<const crt::Bytes> certificates,
                           bool certsOnlyType);

// ---- EST issuance (api/EstIssue.cpp) ----
// A PKCS #10 request, checked (signature, key type, names by the profile),
// with every name the certificate would carry (DNS names, addresses, e-mail
// addresses, the common name).
struct EstRequest {
  std::vector<std::string> names;
  std::shared_ptr<const ca::CertRequest> csr;
  std::shared_ptr<const ca::ServerProfile> profile;
};
[[nodiscard]] Result<EstRequest> EstReadRequest(crt::Span der, std::string_view profile);
// What a certificate being re-enrolled names (the same kinds), and its profile.
struct EstHeld {
  std::vector<std::string> names;
  std::string profile;
};
[[nodiscard]] Result<EstHeld> EstNamesOf(const crt::Certificate& cert);
// Issues to the request's key with the online issuer and records the
// certificate (a re-enrollment replaces the entry of its name).
// kUnavailable while the issuing CA is locked.
struct EstIssued {
  std::string name;    // the store entry
  std::string serial;  // decimal
  crt::Bytes der;
};
[[nodiscard]] Result<EstIssued> EstIssue(const EstRequest& request, bool replace);
// The CA certificates a device trusts and chains to: the root, and the
// current issuing intermediate when there is one.
[[nodiscard]] std::vector<crt::Bytes> EstCaCertificates(ca::Store& store);
// The answer of an import or a sub-CA installation (api/CaImport.cpp): the
// caller logged in with the new root password, an issuing CA's key password
// shown once.
void AnswerImported(AuditedWriter& w, const http::Request& r, Result<ca::Imported>& imported);

}  // namespace vantro::api::internal

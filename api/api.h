#pragma once
// api: the HTTP handlers, request-body decoding, the JSON writer and the
// compiled-in web page.
//
// Several people add to this header: add declarations with small edits in the
// section that owns them; never rewrite the file wholesale.
#include "http/fs.h"
#include "http/http.h"
#include "utils/result.h"

namespace vantro::api {

// ---- Endpoints -------------------------------------------------------------

void RootCert(http::ResponseWriter& w, http::Request& r);            // /api/certs/root
void CreateCert(http::ResponseWriter& w, http::Request& r);          // /api/certs/create
void Certs(http::ResponseWriter& w, http::Request& r);               // /api/certs
void DeleteCert(http::ResponseWriter& w, http::Request& r);          // /api/certs/delete
void CertKeyDownloadZip(http::ResponseWriter& w, http::Request& r);  // /api/certs/download/
void CertFullChain(http::ResponseWriter& w, http::Request& r);       // /api/certs/fullchain/
void CertPkcs12(http::ResponseWriter& w, http::Request& r);          // /api/certs/pkcs12
// The root CA for anyone who is to trust it (public).
void CaCertDer(http::ResponseWriter& w, http::Request& r);       // /ca.crt
void CaCertPem(http::ResponseWriter& w, http::Request& r);       // /ca.pem
void CaMobileConfig(http::ResponseWriter& w, http::Request& r);  // /ca.mobileconfig
void CaInfo(http::ResponseWriter& w, http::Request& r);          // /api/ca
void AcmeEnable(http::ResponseWriter& w, http::Request& r);          // /api/acme/enable
void AcmeEab(http::ResponseWriter& w, http::Request& r);             // /api/acme/eab
void AcmeCerts(http::ResponseWriter& w, http::Request& r);           // /api/acme/certs

// ---- Failures ----------------------------------------------------------------

// The HTTP status of a kind of failure; every handler maps kinds through this.
[[nodiscard]] int StatusOf(ErrorKind kind);
// The plain-text answer of a failure: its text with the status of its kind.
void ErrorAnswer(http::ResponseWriter& w, const Error& error);

// ---- Web page ----------------------------------------------------------------

// The page's files, compiled into the executable.
const http::FileSystem& Frontend();
// The handler for "/" and every path no API route takes.
http::Handler SpaHandler(const http::FileSystem& fs);

}  // namespace vantro::api

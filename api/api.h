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
void Login(http::ResponseWriter& w, http::Request& r);               // /api/login
void Logout(http::ResponseWriter& w, http::Request& r);              // /api/logout

void CertFullChain(http::ResponseWriter& w, http::Request& r);       // /api/certs/fullchain/
void CertPkcs12(http::ResponseWriter& w, http::Request& r);          // /api/certs/pkcs12
// The root CA for anyone who is to trust it (public).
void CaCertDer(http::ResponseWriter& w, http::Request& r);       // /ca.crt
void CaCertPem(http::ResponseWriter& w, http::Request& r);       // /ca.pem
void CaMobileConfig(http::ResponseWriter& w, http::Request& r);  // /ca.mobileconfig
void CaInfo(http::ResponseWriter& w, http::Request& r);          // /api/ca

// ---- Sessions ----------------------------------------------------------------

// The session cookie's value, "" when the request carries none.
[[nodiscard]] std::string SessionToken(const http::Request& r);
// Starts a session and sets its cookie on the answer.
void StartSession(http::ResponseWriter& w, const http::Request& r);
// Ends the request's session, if any, and clears its cookie.
void EndSession(http::ResponseWriter& w, const http::Request& r);
// When the client must still wait after failed password attempts: answers 429
// with Retry-After and returns true.
[[nodiscard]] bool AnswerThrottled(http::ResponseWriter& w, const http::Request& r);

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

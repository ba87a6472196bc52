// /api/certs/create: issues a server certificate under the root CA and stores
// it with its new key in a directory named after the first DNS name. The
// issuance itself is ca's pipeline; this handler decodes, calls and answers.
#include <chrono>
#include <string>

#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

using internal::Fail500;

constexpr std::string_view kSuccess =
    R"({"status": "success", "message": "Certificate created successfully"})";

// The answer of a failed pipeline step, with the words the log line starts with.
void AnswerStep(http::ResponseWriter& w, const ca::StepFailure& failure) {
  const Error& e = failure.error;
  switch (failure.step) {
    case ca::Step::kNames:
      return ErrorAnswer(w, e);
    case ca::Step::kKey:
      if (e.kind() == ErrorKind::kUnavailable) return ErrorAnswer(w, e);
      return Fail500(w, "error generating server key:", e);
    case ca::Step::kSign:
    case ca::Step::kRecord:
      return Fail500(w, "error creating server certificate:", e);
  }
}

void AnswerRecord(http::ResponseWriter& w, const ca::PairFailure& failure) {
  switch (failure.part) {
    case ca::PairPart::kEntry:
      return http::Error(w, failure.error, 500);
    case ca::PairPart::kCertificate:
      return Fail500(w, "error saving certificate:", failure.error);
    case ca::PairPart::kKey:
      return Fail500(w, "error saving private key:", failure.error);
  }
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
  auto profile = ca::ProfileOf(*request, *keyType);
  if (!profile) return Fail500(w, "error creating server certificate:", profile.error());

  const auto started = std::chrono::steady_clock::now();
  // The password typed here is a password attempt like a login.
  auto root = internal::IssuerFor(w, r, *password, "certificate creation");
  if (!root) return;
  auto issued = ca::IssueServer(*root, *profile);
  if (!issued) return AnswerStep(w, issued.error());
  ObserveIssuance(std::chrono::steady_clock::now() - started);
  w.serial = crt::DecimalFromBigEndian(issued->serial);

  // The first DNS name becomes a directory name: one path component or
  // nothing is created (a host name or address always is one).
  const std::string& name = request->DNSNames.front();
  if (!utils::IsValidName(name)) {
    return http::Error(w, "the first DNS name is not a valid certificate directory name", 400);
  }
  if (auto recorded = ca::RecordNew(ca::Files(), name, *issued); !recorded) {
    return AnswerRecord(w, recorded.error());
  }
  w.Write(kSuccess);
  // The password is at hand: keep the CRL fresh, once the issuance succeeded
  // (a refused request changes nothing in the store).
  internal::RefreshCrl(*root);
}

}  // namespace vantro::api

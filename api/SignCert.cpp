// POST /api/certs/sign: signs a PKCS #10 request under the root CA for a key
// its requester keeps. Only the request's public key and names are used; the
// profile decides the rest. The entry is stored without a key file.
//
// With "dryrun": true nothing is unlocked or signed: the answer shows the
// names the certificate would carry, so the page can show them first.
#include <chrono>
#include <string>

#include "api/api.h"
#include "api/body.h"
#include "api/internal.h"
#include "api/json.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

using internal::Fail500;

constexpr std::string_view kSignedFmt =
    R"({"status": "success", "message": "Certificate signed successfully", "domain": )";

// Where a checked request stands before the root key is touched.
struct Checked {
  ca::CertRequest csr;
  ca::ServerProfile profile;
};

Result<Checked> Check(const model::SignCertRequest& request) {
  auto profileName = ca::ParseProfile(request.Profile);
  if (!profileName) return Fail(profileName.error());
  if (request.Csr.empty()) return Fail("csr is required", ErrorKind::kInvalidInput);
  auto csr = ca::ReadCertRequest(request.Csr);
  if (!csr) return Fail(csr.error());
  auto profile =
      ca::ProfileForRequest(*csr, *profileName, request.ValidityDays, request.ValidityDaysGiven);
  if (!profile) return Fail(profile.error());
  return Checked{std::move(*csr), std::move(*profile)};
}

// The names the certificate would carry, for the page to show before signing.
void AnswerDryRun(http::ResponseWriter& w, const Checked& c) {
  const crt::IssuanceTemplate& t = c.profile.tmpl;
  json::Writer out;
  out.BeginObject();
  out.Key("domain").String(c.profile.entry);
  out.Key("profile").String(ca::ProfileName(c.profile.profile));
  out.Key("commonname").String(t.commonName);
  out.Key("names").BeginArray();
  for (const std::string& name : c.profile.names) out.String(name);
  out.EndArray();
  out.Key("email").BeginArray();
  for (const std::string& email : t.emailAddresses) out.String(email);
  out.EndArray();
  out.EndObject();
  w.Write(out.Take());
}

void AnswerRefusal(http::ResponseWriter& w, const Error& e) {
  if (e.kind() == ErrorKind::kInternal) return Fail500(w, "error creating certificate:", e);
  ErrorAnswer(w, e);
}

}  // namespace

void SignCert(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  auto request = DecodeSignCertRequest(*r.body);
  if (!request) {
    AuditedWriter w(answer, r, "cert.sign");
    return BodyErrorAnswer(w, request.error(), "invalid JSON format");
  }
  utils::Wiped password{request->CAKeyPassword};
  // A dry run changes nothing and is not audited; everything else is.
  if (request->DryRun) {
    auto checked = Check(*request);
    if (!checked) return AnswerRefusal(answer, checked.error());
    return AnswerDryRun(answer, *checked);
  }
  AuditedWriter w(answer, r, "cert.sign");

  // Everything refusable without the root key comes first: a refused request
  // costs no decryption and writes nothing.
  auto checked = Check(*request);
  if (!checked) return AnswerRefusal(w, checked.error());
  w.name = checked->profile.entry;

  const auto started = std::chrono::steady_clock::now();
  auto issuer = internal::UnlockRootFor(w, r, *password, "certificate signing");
  if (!issuer) return;
  auto issued = ca::IssueForKey(*issuer, checked->profile, checked->csr.publicKey.get());
  if (!issued) {
    if (issued.error().step == ca::Step::kNames) return ErrorAnswer(w, issued.error().error);
    return Fail500(w, "error creating certificate:", issued.error().error);
  }
  ObserveIssuance(std::chrono::steady_clock::now() - started);
  w.serial = crt::DecimalFromBigEndian(issued->serial);

  if (auto recorded = ca::RecordNew(ca::Files(), checked->profile.entry, *issued); !recorded) {
    if (recorded.error().part == ca::PairPart::kEntry) {
      return http::Error(w, recorded.error().error, 500);
    }
    return Fail500(w, "error saving certificate:", recorded.error().error);
  }
  std::string body(kSignedFmt);
  json::AppendString(body, checked->profile.entry);
  w.Write(body + "}");
  internal::RefreshCrl(*issuer);
}

}  // namespace vantro::api

// The EST handlers' one way into the CA: reading a PKCS #10 request and
// issuing to its key through the issuance pipeline, signed by the online
// issuer (the unlocked issuing intermediate: devices send no root password).
#include "api/internal.h"
#include "ca/ca.h"

namespace vantro::api::internal {
namespace {

std::vector<std::string> NamesOf(const ca::ServerProfile& profile) {
  std::vector<std::string> names = profile.names;
  names.insert(names.end(), profile.tmpl.emailAddresses.begin(), profile.tmpl.emailAddresses.end());
  if (!profile.tmpl.commonName.empty()) names.push_back(profile.tmpl.commonName);
  return names;
}

}  // namespace

Result<EstRequest> EstReadRequest(crt::Span der, std::string_view profileName) {
  auto csr = ca::ReadCertRequestDER(der);
  if (!csr) return Fail(csr.error());
  auto profile = ca::ParseProfile(profileName);
  if (!profile) return Fail(profile.error());
  auto checked = ca::ProfileForRequest(*csr, *profile, 0, false);
  if (!checked) return Fail(checked.error());
  EstRequest request;
  request.names = NamesOf(*checked);
  request.profile = std::make_shared<const ca::ServerProfile>(std::move(*checked));
  request.csr = std::make_shared<const ca::CertRequest>(std::move(*csr));
  return request;
}

Result<EstHeld> EstNamesOf(const crt::Certificate& cert) {
  auto summary = crt::SummarizeCertificate(cert);
  if (!summary) return Fail(summary.error());
  EstHeld held;
  if (summary->DNSNames) held.names = *summary->DNSNames;
  for (const auto* more : {&summary->IPAddresses, &summary->EmailAddresses}) {
    if (*more) held.names.insert(held.names.end(), (*more)->begin(), (*more)->end());
  }
  if (!summary->Subject.CommonName.empty()) held.names.push_back(summary->Subject.CommonName);
  std::optional<ca::Profile> profile = ca::Profile::kServer;
  if (summary->ExtKeyUsage) profile = ca::ProfileOfPurposes(*summary->ExtKeyUsage);
  if (!profile) {
    return Fail("the current certificate's purposes match no profile", ErrorKind::kInvalidInput);
  }
  held.profile = ca::ProfileName(*profile);
  return held;
}

Result<EstIssued> EstIssue(const EstRequest& request, bool replace) {
  ca::Store& store = ca::Files();
  auto issuer = ca::OnlineIssuer(store);
  if (!issuer) return Fail(issuer.error());
  auto issued = ca::IssueForKey(*issuer, *request.profile, request.csr->publicKey.get());
  if (!issued) return Fail(issued.error().error);
  const std::string& name = request.profile->entry;
  // A re-enrollment renews the device's entry in one step; a first
  // enrollment makes a new one (the store refuses a name that is taken).
  auto recorded =
      replace ? ca::RecordRenewal(store, name, *issued) : ca::RecordNew(store, name, *issued);
  if (!recorded && replace && recorded.error().error.kind() == ErrorKind::kNotFound) {
    recorded = ca::RecordNew(store, name, *issued);
  }
  if (!recorded) return Fail(recorded.error().error);
  return EstIssued{name, crt::DecimalFromBigEndian(issued->serial), std::move(issued->der)};
}

std::vector<crt::Bytes> EstCaCertificates(ca::Store& store) {
  std::vector<crt::Bytes> certs;
  if (auto root = ca::RootCertificate(store)) certs.push_back((*root)->der);
  if (auto all = ca::Intermediates(store)) {
    for (const auto& i : *all) {
      if (i.current && !i.revoked) certs.push_back(i.cert->der);
    }
  }
  return certs;
}

}  // namespace vantro::api::internal

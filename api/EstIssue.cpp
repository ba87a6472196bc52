// The EST handlers' one way into the CA: reading a PKCS #10 request and
// issuing to its key through the issuance pipeline with the online issuer.
#include "api/internal.h"

namespace vantro::api::internal {

Result<EstRequest> EstReadRequest(crt::Span der) {
  (void)der;
  return Fail("signing requests is not available yet", ErrorKind::kUnavailable);
}

Result<EstHeld> EstNamesOf(const crt::Certificate& cert) {
  auto summary = crt::SummarizeCertificate(cert);
  if (!summary) return Fail(summary.error());
  EstHeld held{{}, "server"};
  if (summary->DNSNames) held.names = *summary->DNSNames;
  if (summary->IPAddresses) {
    held.names.insert(held.names.end(), summary->IPAddresses->begin(),
                      summary->IPAddresses->end());
  }
  if (held.names.empty() && !summary->Subject.CommonName.empty()) {
    held.names.push_back(summary->Subject.CommonName);
  }
  return held;
}

Result<EstIssued> EstIssue(const EstRequest& request, std::string_view profile, bool replace) {
  (void)request, (void)profile, (void)replace;
  return Fail("signing requests is not available yet", ErrorKind::kUnavailable);
}

}  // namespace vantro::api::internal

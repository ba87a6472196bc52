// The TLS client certificate of a re-enrollment: it proves the device holds a
// key this CA certified (the TLS handshake checked the possession), so it must
// be one of ours, current, and not revoked.
#include "ca/ca.h"

namespace vantro::ca {
namespace {

Error Refused(std::string text) { return Error(std::move(text), ErrorKind::kUnauthorized); }

}  // namespace

Result<std::unique_ptr<crt::Certificate>> CheckEstClientCertificate(Store& store, Span der,
                                                                    int64_t now) {
  auto cert = crt::ParseCertificateDER(der);
  if (!cert) return Fail(Refused("the client certificate cannot be read"));
  auto root = RootCertificate(store);
  if (!root) return Fail(root.error());
  // Which of our issuers signed it decides which CRL lists it.
  std::optional<CrlOf> crl;
  if (crt::IsIssuedBy(der, (*root)->der)) crl = CrlOf::kRoot;
  if (!crl) {
    auto intermediates = Intermediates(store);
    if (!intermediates) return Fail(intermediates.error());
    for (const auto& i : *intermediates) {
      // A retired intermediate's certificates stay good until they expire or
      // are revoked; a revoked intermediate vouches for nothing.
      if (!i.revoked && crt::IsIssuedBy(der, i.cert->der)) crl = CrlOf::Intermediate(i.id);
    }
  }
  if (!crl) return Fail(Refused("the client certificate was not issued by this CA"));
  if (now < (*cert)->notBefore || now > (*cert)->notAfter) {
    return Fail(Refused("the client certificate is not valid at this time"));
  }
  auto revoked = IsRevoked(store, *crl, (*cert)->serial);
  if (!revoked) return Fail(revoked.error());
  if (*revoked) return Fail(Refused("the client certificate is revoked"));
  return std::move(*cert);
}

}  // namespace vantro::ca

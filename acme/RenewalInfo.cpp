// Renewal information (RFC 9773): GET renewal-info/<certID>, where certID is
// base64url(authority key identifier) "." base64url(serial INTEGER content).
// The suggested window is the last third of the lifetime, before its last
// sixth; for a revoked certificate it lies in the past, so the client renews
// at once.
#include <algorithm>

#include "acme/internal.h"
#include "utils/utils.h"

namespace vantro::acme::internal {
namespace {

constexpr int kRetryAfter = 6 * 3600;

}  // namespace

void ServeRenewalInfo(http::ResponseWriter& w, http::Request& r, std::string_view certId,
                      const Issuer& issuer) {
  const size_t dot = certId.find('.');
  auto keyId = Base64UrlDecode(certId.substr(0, dot));
  auto serial =
      dot == std::string_view::npos ? std::nullopt : Base64UrlDecode(certId.substr(dot + 1));
  if (!keyId || !serial || serial->empty()) {
    return SendProblem(w, r,
                       Problem{400, "malformed", "a certID is keyIdentifier.serial in base64url"});
  }
  auto ours = crt::SubjectKeyIdOf(*issuer.cert);
  const std::string serialHex = Hex(*serial);
  auto path = AcmePath("certs/" + serialHex + ".pem");
  auto chain = ours && *ours == *keyId && IsIdText(serialHex) && path
                   ? utils::ReadWholeFile(*path)
                   : Result<std::string>(Fail("unknown"));
  auto block = chain ? crt::DecodeFirstPEM(*chain) : std::nullopt;
  auto cert = block ? crt::ParseCertificateDER(block->bytes)
                    : Result<std::unique_ptr<crt::Certificate>>(Fail("x"));
  if (!cert)
    return SendProblem(
        w, r, Problem{404, "malformed", "no certificate with this certID was issued here"});

  const int64_t notBefore = (*cert)->notBefore, notAfter = (*cert)->notAfter;
  const int64_t lifetime = std::max<int64_t>(notAfter - notBefore, 1);
  int64_t start = notAfter - lifetime / 3, end = notAfter - lifetime / 6;
  if (IsRevoked(serialHex)) {
    end = Now() - 1;
    start = end - 3600;
  }
  boost::json::object window{{"start", Rfc3339(start)}, {"end", Rfc3339(end)}};
  w.Header().Set("Retry-After", std::to_string(kRetryAfter));
  SendJson(w, r, 200, boost::json::object{{"suggestedWindow", std::move(window)}});
}

}  // namespace vantro::acme::internal

#include <string>

#include "crt/crt.h"

namespace vantro::crt {

void ApplyPublicUrl(IssuanceTemplate& tmpl) {
  // Only an operator's PUBLIC_URL, never a request's Host, names publication
  // points of the certificates issued here.
  const std::string base = DerivePublicBases(PublicSettings::FromEnvironment()).plain;
  if (base.empty()) return;
  tmpl.crlDistributionPoint = base + "/crl.der";
  tmpl.caIssuers = base + "/ca.crt";
}

}  // namespace vantro::crt

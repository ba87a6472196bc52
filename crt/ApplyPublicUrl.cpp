#include <cstdlib>
#include <string>

#include "crt/crt.h"

namespace vantro::crt {

void ApplyPublicUrl(IssuanceTemplate& tmpl) {
  const char* value = std::getenv("PUBLIC_URL");
  std::string base = value != nullptr ? value : "";
  // "http://ca.example:8080/" and "http://ca.example:8080" name the same place.
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return;
  tmpl.crlDistributionPoint = base + "/crl.der";
  tmpl.caIssuers = base + "/ca.crt";
}

}  // namespace vantro::crt

// The SHA-256 fingerprint as people compare it on their devices: upper-case
// hex pairs joined by colons, as openssl, Keychain and Windows show it.
#include "api/internal.h"
#include "utils/utils.h"

namespace vantro::api::internal {

std::string Fingerprint(crt::Span der) {
  const std::string hex = utils::Hex(crt::Sha256(der), true);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

}  // namespace vantro::api::internal

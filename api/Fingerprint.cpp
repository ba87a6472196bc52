// The SHA-256 fingerprint as people compare it on their devices: upper-case
// hex pairs joined by colons, as openssl, Keychain and Windows show it.
#include <cstdio>

#include "api/internal.h"

namespace vantro::api::internal {

std::string Fingerprint(crt::Span der) {
  std::string out;
  char pair[3];
  for (uint8_t b : crt::Sha256(der)) {
    if (!out.empty()) out += ':';
    std::snprintf(pair, sizeof pair, "%02X", b);
    out += pair;
  }
  return out;
}

}  // namespace vantro::api::internal

// The metrics scraper's credential: "Authorization: Bearer TOKEN" with TOKEN
// the value of METRICS_TOKEN. A scraper gets the metrics and nothing else, so
// it never needs the root password.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string_view>

#include "api/api.h"
#include "config/config.h"

namespace vantro::api {
namespace {

// Both sides are hashed first, so the comparison takes the same time whatever
// the lengths and wherever the first difference is.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char ha[EVP_MAX_MD_SIZE], hb[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), ha, &la, EVP_sha256(), nullptr) != 1) return false;
  if (EVP_Digest(b.data(), b.size(), hb, &lb, EVP_sha256(), nullptr) != 1) return false;
  bool same = la == lb && CRYPTO_memcmp(ha, hb, la) == 0;
  OPENSSL_cleanse(ha, sizeof ha);
  OPENSSL_cleanse(hb, sizeof hb);
  return same;
}

}  // namespace

bool MetricsBearerAccepted(const http::Request& r) {
  const std::string& token = config::Current().metricsToken;
  if (token.empty()) return false;
  // Exactly one Authorization field: two could be read differently by a proxy.
  auto values = r.headers.Values("Authorization");
  if (values.size() != 1) return false;
  std::string_view value = http::TrimOws(values.front());
  // RFC 6750: the scheme is case-insensitive, one space, then the token.
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() <= kScheme.size() ||
      !http::EqualsNoCase(value.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return SameSecret(value.substr(kScheme.size()), token);
}

}  // namespace vantro::api

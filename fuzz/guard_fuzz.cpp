// The guard's readings of outside headers: Host, Origin, Sec-Fetch-Site,
// Authorization and Cookie. The input is split at newlines into those five
// values. Readings must not crash and must keep their shapes: a host is lower
// case and carries a port separator only inside IPv6 brackets; reading methods
// never refuse; a Basic password and a session token come out of their header.
#include <string>
#include <vector>

#include "api/api.h"
#include "fuzz/fuzz_util.h"
#include "server/internal.h"

using namespace vantro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool tls = (in.TakeByte() & 1) != 0;
  std::vector<std::string> values(5);
  size_t field = 0;
  for (char c : in.RestText()) {
    if (c == '\n' && field + 1 < values.size()) {
      ++field;
    } else {
      values[field] += c;
    }
  }

  if (auto host = server::internal::HostOf(values[0])) {
    FUZZ_CHECK(!host->empty());
    for (char c : *host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(host->starts_with('[') ? host->ends_with(']')
                                      : host->find(':') == std::string::npos);
    (void)server::internal::IsAllowedHost(*host);
  }

  const char* names[] = {"Host", "Origin", "Sec-Fetch-Site", "Authorization", "Cookie"};
  for (const char* method : {"GET", "POST"}) {
    http::Request r;
    r.method = method;
    r.tls = tls;
    for (size_t i = 0; i < values.size(); ++i) r.headers.Add(names[i], values[i]);
    const bool crossSite = server::internal::IsCrossSite(r);
    if (r.method == "GET") FUZZ_CHECK(!crossSite);

    if (auto password = server::internal::BasicPassword(r)) {
      FUZZ_CHECK(password->size() <= values[3].size());
    }
    const std::string token = api::SessionToken(r);
    FUZZ_CHECK(token.find(';') == std::string::npos);
    FUZZ_CHECK(values[4].find(token) != std::string::npos);
  }
  return 0;
}

// dns-01 validation (RFC 8555, section 8.4): a TXT record at
// _acme-challenge.NAME must hold base64url(SHA-256(key authorization)). The
// query goes through glibc's resolver with a resolver state of its own, so
// ACME_DNS_RESOLVER ("address" or "address:port", IPv4) never touches the
// process's resolver; two-second timeouts and two tries bound the wait.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <resolv.h>

#include <charconv>

#include "acme/internal.h"
#include "config/config.h"

namespace vantro::acme::internal {
namespace {

// Proves control of a name by hashing the key authorization and looking for that digest among the
// name's TXT records. CheckDns01 opens a resolver state, lets UseResolver replace its servers when
// a resolver is configured, then queries and compares record by record. The state belongs to one
// check, and its destructor closes it on every return path, but only once open is set.
struct ResolverState {
  struct __res_state state {};
  bool open = false;
  ~ResolverState() {
    if (open) res_nclose(&state);
  }
};

Answer<void> UseResolver(res_state st, const std::string& setting) {
  std::string host = setting;
  int port = 53;
  if (size_t colon = setting.rfind(':'); colon != std::string::npos) {
    host = setting.substr(0, colon);
    std::string_view p = std::string_view(setting).substr(colon + 1);
    if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc{} || port < 1 ||
        port > 65535) {
      return Refuse(500, "serverInternal", "ACME_DNS_RESOLVER has a bad port");
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Refuse(500, "serverInternal", "ACME_DNS_RESOLVER is not an IPv4 address");
  }
  // Overwrites the servers that res_ninit loaded, so it must run after it; a count of 1 keeps the
  // resolver from turning to the others.
  st->nsaddr_list[0] = addr;
  st->nscount = 1;
  return {};
}

// The character-strings of one TXT record, joined (RFC 1035, 3.3.14).
std::string TxtText(const unsigned char* rdata, size_t len) {
  std::string out;
  size_t i = 0;
  while (i < len) {
    // Each string is a length byte and its text: 3 abc 2 de gives abcde. A length beyond the
    // remaining bytes ends the loop and keeps what was joined before.
    size_t n = rdata[i++];
    if (n > len - i) break;
    out.append(reinterpret_cast<const char*>(rdata + i), n);
    i += n;
  }
  return out;
}

Answer<void> CheckDns01(const Identifier& id, const std::string& keyAuthorization) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(keyAuthorization.data()), keyAuthorization.size(),
         digest);
  const std::string expected = Base64UrlEncode(Span(digest, sizeof digest));
  const std::string name = "_acme-challenge." + id.value;

  ResolverState rs;
  if (res_ninit(&rs.state) != 0) return Refuse(500, "serverInternal", "the resolver cannot start");
  rs.open = true;
  rs.state.retrans = 2;
  rs.state.retry = 2;
  if (const std::string& resolver = config::Current().acmeDnsResolver; !resolver.empty()) {
    if (auto used = UseResolver(&rs.state, resolver); !used) return used;
  }
  unsigned char answer[8192];
  const int n = res_nquery(&rs.state, name.c_str(), ns_c_in, ns_t_txt, answer, sizeof answer);
  if (n < 0) return Refuse(400, "dns", "no TXT record found at " + name);
  ns_msg msg;
  // res_nquery can report the full size of an answer longer than the buffer, so n is capped before
  // parsing.
  if (ns_initparse(answer, std::min(n, static_cast<int>(sizeof answer)), &msg) != 0) {
    return Refuse(400, "dns", "the DNS answer for " + name + " is malformed");
  }
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    // The answer section can also hold CNAME records that led here; one match among several TXT
    // records is enough.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
    if (TxtText(ns_rr_rdata(rr), ns_rr_rdlen(rr)) == expected) return {};
  }
  return Refuse(403, "unauthorized",
                "no TXT record at " + name + " holds the key authorization's digest");
}

}  // namespace

Answer<void> ValidateDns01(const Identifier& id, const std::string& keyAuthorization) {
  return RunValidation("dns-01", id, [&] { return CheckDns01(id, keyAuthorization); });
}

}  // namespace vantro::acme::internal

// The Host allow-list of /api/: a page on a foreign name that resolves to this
// server (DNS rebinding) must not reach the API with the administrator's
// browser. IP literals and "localhost" cannot be rebound; the TLS
// certificate's names and ALLOWED_HOSTS are the operator's own.
#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "config/config.h"
#include "server/internal.h"
#include "utils/openssl_ptr.h"

namespace vantro::server::internal {
namespace {

std::set<std::string, std::less<>>& Names() {
  static auto* names = new std::set<std::string, std::less<>>();
  return *names;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void AddName(std::string_view name) {
  name = http::TrimOws(name);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!name.empty()) Names().insert(Lower(name));
}

// The DNS names of the first certificate in CERT_FILE; a file that cannot be
// read adds nothing (the listener reports it).
void AddCertificateNames(const std::string& file) {
  utils::BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) return;
  utils::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    AddName(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                             static_cast<size_t>(ASN1_STRING_length(dns))));
  }
  GENERAL_NAMES_free(names);
}

bool IsIpLiteral(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    in6_addr v6{};
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6) == 1;
  }
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

}  // namespace

void LoadAllowedHosts() {
  const config::Config& c = config::Current();
  const std::string& setting = c.allowedHosts;
  std::string_view list = setting;
  while (!list.empty()) {
    const auto comma = list.find(',');
    AddName(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  if (c.enableTls) AddCertificateNames(c.certFile);
}

std::optional<std::string> HostOf(std::string_view value) {
  value = http::TrimOws(value);
  std::string_view host = value;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    if (value.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return Lower(host);
}

bool IsAllowedHost(std::string_view host) {
  if (host == "localhost" || IsIpLiteral(host)) return true;
  if (Names().contains(host)) return true;
  // A wildcard name of the certificate covers exactly one more label.
  const auto dot = host.find('.');
  return dot != std::string_view::npos && dot > 0 &&
         Names().contains("*" + std::string(host.substr(dot)));
}

}  // namespace vantro::server::internal

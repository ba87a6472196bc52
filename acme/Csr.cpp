// The CSR of finalize (RFC 8555, section 7.4; RFC 2986): parsed by OpenSSL,
// its self-signature checked, its names (subjectAltName DNS and IP entries and
// the common name) gathered for comparison with the order's identifiers.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

using ReqPtr = utils::OsslPtr<X509_REQ, X509_REQ_free>;
using ExtsFree = utils::OsslFree<+[](STACK_OF(X509_EXTENSION) * s) {
  // Frees the extensions along with the stack; sk_X509_EXTENSION_free would release the stack
  // alone and leak them.
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}>;
using NamesFree = utils::OsslFree<+[](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }>;

// Copies by the stored length, not up to a NUL, so a name with an embedded zero byte reaches the
// host name check whole. The bytes are taken as encoded, with no character set conversion.
std::string AsString(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

Answer<Identifier> DnsName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only the part after a leading "*." must be a host name, yet the returned value keeps the
  // prefix: "*.Example.com" is checked as "example.com" and returned as "*.example.com".
  const std::string_view base = name.starts_with("*.") ? std::string_view(name).substr(2) : name;
  if (!IsHostName(base))
    return Refuse(400, "badCSR", "the CSR names \"" + name + "\", not a host name");
  return Identifier{"dns", name};
}

Answer<Identifier> IpName(const ASN1_OCTET_STRING* raw) {
  const int len = ASN1_STRING_length(raw);
  if (len != 4 && len != 16) return Refuse(400, "badCSR", "the CSR holds a malformed IP address");
  char text[64];
  if (inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(raw), text, sizeof text) ==
      nullptr) {
    return Refuse(400, "badCSR", "the CSR holds a malformed IP address");
  }
  return Identifier{"ip", text};
}

Answer<void> CheckKey(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) >= 2048 && EVP_PKEY_get_bits(key) <= 8192)
    return {};
  if (type == EVP_PKEY_EC) {
    char group[64] = {};
    size_t len = 0;
    // A failed lookup or another curve falls through to the same refusal as an RSA key outside the
    // size range.
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1 &&
        (std::string_view(group) == "prime256v1" || std::string_view(group) == "secp384r1")) {
      return {};
    }
  }
  return Refuse(400, "badPublicKey",
                "certificate keys must be RSA (2048 to 8192 bits) or ECDSA P-256/P-384");
}

}  // namespace

Answer<CsrInfo> ParseCsr(Span der) {
  const uint8_t* p = der.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed, so a 300-byte request followed by 2 stray bytes leaves p
  // short of the end and is refused.
  if (!req || p != der.data() + der.size()) {
    ERR_clear_error();
    return Refuse(400, "badCSR", "the CSR is not one DER certification request");
  }
  CsrInfo info;
  // This takes a reference of its own, so the key outlives req when info is returned.
  info.key.reset(X509_REQ_get_pubkey(req.get()));
  if (!info.key) {
    ERR_clear_error();
    return Refuse(400, "badCSR", "the CSR's public key cannot be read");
  }
  // The result is 0 for a bad signature and can be negative on an error, hence the test against 1.
  if (X509_REQ_verify(req.get(), info.key.get()) != 1) {
    ERR_clear_error();
    return Refuse(400, "badCSR", "the CSR's signature does not verify");
  }
  if (auto k = CheckKey(info.key.get()); !k) return std::unexpected(k.error());
  auto spki = SpkiOf(info.key.get());
  if (!spki) return Refuse(400, "badCSR", spki.error());
  info.spki = std::move(*spki);

  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(X509_REQ_get_extensions(req.get()));
  if (exts) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      // One entry of another kind, such as an e-mail address or URI, refuses the whole CSR instead
      // of being dropped.
      Answer<Identifier> id =
          gn->type == GEN_DNS ? DnsName(AsString(gn->d.dNSName))
          : gn->type == GEN_IPADD
              ? IpName(gn->d.iPAddress)
              : Refuse(400, "badCSR", "the CSR asks for a name other than DNS or IP");
      if (!id) return std::unexpected(id.error());
      info.names.push_back(std::move(*id));
    }
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The search starts after the index it is given, so -1 includes the first entry; a negative
  // result ends the loop, and a subject with several common names yields them all.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    std::string cn = AsString(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    // A common name is one of the order's names, of either kind.
    auto ip = CanonicalIp(cn);
    auto id = ip ? Answer<Identifier>(Identifier{"ip", *ip}) : DnsName(cn);
    if (!id) return std::unexpected(id.error());
    info.names.push_back(std::move(*id));
  }
  ERR_clear_error();
  // unique drops only neighbouring duplicates, so the sort must come first: b.example, a.example
  // and a common name A.example end as a.example, b.example.
  std::sort(info.names.begin(), info.names.end());
  info.names.erase(std::unique(info.names.begin(), info.names.end()), info.names.end());
  if (info.names.empty()) return Refuse(400, "badCSR", "the CSR names nothing");
  return info;
}

}  // namespace vantro::acme::internal

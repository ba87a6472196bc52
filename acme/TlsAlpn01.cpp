// tls-alpn-01 validation (RFC 8737, section 3): a TLS handshake whose only
// ALPN protocol is "acme-tls/1", SNI naming the identifier (the reverse name
// for an address, RFC 8738 section 6). The certificate shown is not checked
// against any trust anchor: what proves control is that it names exactly the
// identifier and carries, in a critical acmeIdentifier extension, SHA-256 of
// the key authorization. The whole exchange runs within one deadline.
#include <arpa/inet.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "acme/internal.h"
#include "config/config.h"

namespace vantro::acme::internal {
namespace {

using NamesFree = utils::OsslFree<+[](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }>;

std::string ReverseName(const std::string& ip) {
  unsigned char b[16];
  std::string out;
  char buf[8];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
    for (int i = 3; i >= 0; --i) out += std::to_string(b[i]) + ".";
    return out + "in-addr.arpa";
  }
  if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    for (int i = 15; i >= 0; --i) {
      // The low half of each byte goes first because the whole address is reversed digit by digit:
      // a byte 0x2a gives "a.2.", and 16 bytes give 32 labels.
      std::snprintf(buf, sizeof buf, "%x.%x.", b[i] & 15, b[i] >> 4);
      out += buf;
    }
    return out + "ip6.arpa";
  }
  return ip;
}

bool NamesExactly(X509* cert, const Identifier& id) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // X509_get_ext_d2i yields null for a missing, undecodable or repeated extension, so a second
  // subjectAltName cannot carry further names unnoticed.
  if (!names || sk_GENERAL_NAME_num(names.get()) != 1) return false;
  const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), 0);
  if (id.type == "dns") {
    if (gn->type != GEN_DNS) return false;
    // The length comes from the ASN.1 string, not from a terminator, so a NUL inside the name
    // counts as a character and makes the comparison fail.
    std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                          static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    return name.size() == id.value.size() &&
           std::equal(name.begin(), name.end(), id.value.begin(), [](char a, char b) {
             // Only the certificate's side is lowered; id.value must already be lower case.
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  }
  if (gn->type != GEN_IPADD) return false;
  unsigned char b[16];
  const int len = ASN1_STRING_length(gn->d.iPAddress);
  const int family = id.value.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // The length test has to precede std::equal: it limits len to 4 or 16, so neither b nor the
  // certificate's bytes are read past their end.
  return inet_pton(family, id.value.c_str(), b) == 1 && len == (family == AF_INET ? 4 : 16) &&
         std::equal(b, b + len, ASN1_STRING_get0_data(gn->d.iPAddress));
}

// extnValue = DER OCTET STRING (SIZE (32)) of the digest.
bool HoldsDigest(X509* cert, const std::string& keyAuthorization) {
  utils::OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  int at = oid ? X509_get_ext_by_OBJ(cert, oid.get(), -1) : -1;
  if (at < 0 || X509_get_ext_by_OBJ(cert, oid.get(), at) >= 0) return false;  // exactly one
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  if (X509_EXTENSION_get_critical(ext) != 1) return false;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  // Tag 0x04 and length 0x20 (32) precede the digest, so comparing all 34 bytes checks the
  // encoding and the digest together, with no parsing.
  uint8_t expected[2 + SHA256_DIGEST_LENGTH] = {0x04, 0x20};
  SHA256(reinterpret_cast<const uint8_t*>(keyAuthorization.data()), keyAuthorization.size(),
         expected + 2);
  return ASN1_STRING_length(value) == static_cast<int>(sizeof expected) &&
         std::equal(expected, expected + sizeof expected, ASN1_STRING_get0_data(value));
}

Answer<void> CheckTlsAlpn01(const Identifier& id, const std::string& keyAuthorization) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kValidationTimeoutMs);
  const config::Config& c = config::Current();
  const std::string& port = c.acmeTlsAlpn01Port;
  auto fd =
      ConnectWithin(c.acmeValidationHost.empty() ? id.value : c.acmeValidationHost, port, deadline);
  if (!fd) return std::unexpected(fd.error());
  // Closes the socket on every return below. Being declared before tls, it is destroyed after it,
  // so the session never outlives its descriptor.
  Fd owner{*fd};

  // ALPN wire form: a length byte, 10, then that many characters.
  static const unsigned char kAlpn[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
  const std::string sni = id.type == "ip" ? ReverseName(id.value) : id.value;
  auto tls = TlsConnect(*fd, sni, kAlpn, deadline);
  if (!tls) return std::unexpected(tls.error());
  SSL* ssl = tls->ssl.get();

  const unsigned char* proto = nullptr;
  unsigned protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  // With no protocol selected, proto is null and protoLen 0; testing the length first keeps the
  // null pointer from being read.
  if (protoLen != 10 ||
      std::string_view(reinterpret_cast<const char*>(proto), protoLen) != "acme-tls/1") {
    return Refuse(403, "unauthorized", "the server did not select the acme-tls/1 protocol");
  }
  // The get1 call returns a reference of its own, which X509Ptr releases.
  utils::X509Ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return Refuse(403, "unauthorized", "the server showed no certificate");
  if (!NamesExactly(cert.get(), id)) {
    return Refuse(403, "unauthorized", "the validation certificate must name exactly " + id.value);
  }
  if (!HoldsDigest(cert.get(), keyAuthorization)) {
    return Refuse(403, "unauthorized",
                  "the validation certificate lacks the key authorization's digest");
  }
  return {};
}

}  // namespace

Answer<void> ValidateTlsAlpn01(const Identifier& id, const std::string& keyAuthorization) {
  return RunValidation("tls-alpn-01", id, [&] { return CheckTlsAlpn01(id, keyAuthorization); });
}

}  // namespace vantro::acme::internal

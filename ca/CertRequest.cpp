// Reading a PKCS #10 certification request (RFC 2986) that a requester
// brings with its own key: the self-signature proves possession of the key,
// the key must be one the CA signs for, and only the names are taken from it
// (every other requested extension is the profile's business, not the
// requester's).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ca/ca.h"

namespace vantro::ca {
namespace {

using ReqPtr = utils::OsslPtr<X509_REQ, X509_REQ_free>;
using ExtsFree = utils::OsslFree<+[](STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}>;
using NamesFree = utils::OsslFree<+[](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }>;

constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;  // beyond this a signature check is a cost, not a key

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidInput); }

std::string AsString(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string CurveName(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) return {};
  return std::string(group, len);
}

// RSA of 2048 to 8192 bits, ECDSA on P-256 or P-384; the refusal names the
// type the request has.
Result<void> CheckKey(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  const int bits = EVP_PKEY_get_bits(key);
  std::string named;
  if (type == EVP_PKEY_RSA) {
    if (bits >= kMinRsaBits && bits <= kMaxRsaBits) return {};
    named = "RSA " + std::to_string(bits) + " bits";
  } else if (type == EVP_PKEY_EC) {
    const std::string curve = CurveName(key);
    if (curve == "prime256v1" || curve == "secp384r1") return {};
    named = "ECDSA " + (curve.empty() ? std::string("on an unnamed curve") : curve);
  } else {
    const char* sn = OBJ_nid2sn(type);
    named = sn != nullptr && type != NID_undef ? sn : "unknown";
  }
  return Fail(Invalid("the request's key type is " + named +
                      "; accepted are RSA (2048 to 8192 bits), ECDSA P-256 and P-384"));
}

std::optional<std::string> AddressText(const ASN1_OCTET_STRING* raw) {
  const int len = ASN1_STRING_length(raw);
  char text[INET6_ADDRSTRLEN] = {};
  if ((len != 4 && len != 16) ||
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(raw), text, sizeof text) ==
          nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// The requested subjectAltName's DNS, IP and e-mail entries, in order; other
// kinds are left out (no profile writes them).
Result<void> ReadAltNames(X509_REQ* req, CertRequest& out) {
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(X509_REQ_get_extensions(req));
  if (!exts) return {};
  int critical = 0;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(exts.get(), NID_subject_alt_name, &critical, nullptr)));
  // -1: absent; -2: present more than once; a malformed one gives null too.
  if (!names) {
    if (critical == -1) return {};
    return Fail(Invalid("the request's subjectAltName cannot be read"));
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      out.dnsNames.push_back(AsString(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      auto text = AddressText(gn->d.iPAddress);
      if (!text) return Fail(Invalid("the request holds a malformed IP address"));
      out.dnsNames.push_back(std::move(*text));
    } else if (gn->type == GEN_EMAIL) {
      out.emails.push_back(AsString(gn->d.rfc822Name));
    }
  }
  return {};
}

// The subject's first value of an attribute as UTF-8, "" without one.
Result<std::string> FirstValue(const X509_NAME* subject, int nid) {
  const int i = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (i < 0) return std::string();
  unsigned char* utf8 = nullptr;
  const int len =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  if (len < 0) return Fail(Invalid("the request's subject cannot be read"));
  std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return value;
}

}  // namespace

Result<CertRequest> ReadCertRequestDER(Span der) {
  const Error notRequest = Invalid("the request is not a PKCS #10 certificate request");
  const uint8_t* p = der.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req || p != der.data() + der.size()) {
    ERR_clear_error();
    return Fail(notRequest);
  }
  CertRequest out;
  out.publicKey.reset(X509_REQ_get_pubkey(req.get()));
  if (!out.publicKey) {
    ERR_clear_error();
    return Fail(Invalid("the request's public key cannot be read"));
  }
  // The key is checked first: a signature check with a huge RSA key is the
  // cost an attacker would want us to pay.
  if (auto ok = CheckKey(out.publicKey.get()); !ok) return Fail(ok.error());
  if (X509_REQ_verify(req.get(), out.publicKey.get()) != 1) {
    ERR_clear_error();
    return Fail(Invalid("the request's signature does not verify"));
  }
  if (auto names = ReadAltNames(req.get(), out); !names) {
    ERR_clear_error();
    return Fail(names.error());
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  auto cn = FirstValue(subject, NID_commonName);
  if (!cn) return Fail(cn.error());
  out.commonName = std::move(*cn);
  if (out.emails.empty()) {
    // Older tools put the address into the subject (PKCS #9 emailAddress).
    auto email = FirstValue(subject, NID_pkcs9_emailAddress);
    if (!email) return Fail(email.error());
    if (!email->empty()) out.emails.push_back(std::move(*email));
  }
  ERR_clear_error();
  return out;
}

Result<CertRequest> ReadCertRequest(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && text.substr(start).starts_with("-----BEGIN")) {
    // Pasted text often starts with blank lines or an indent.
    auto block = utils::DecodeFirstPEM(text.substr(start));
    if (!block ||
        (block->type != "CERTIFICATE REQUEST" && block->type != "NEW CERTIFICATE REQUEST")) {
      return Fail(Invalid("the request is not a PKCS #10 certificate request"));
    }
    return ReadCertRequestDER(block->bytes);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return ReadCertRequestDER(Span(bytes, text.size()));
}

}  // namespace vantro::ca

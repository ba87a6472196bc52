// /ca.crt, /ca.pem, /ca.mobileconfig and /api/ca: the root CA certificate for
// anyone who wants to trust it. Public: it is public information, and a phone
// that is to trust the CA has no session.
#include <openssl/x509.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "api/api.h"
#include "api/internal.h"
#include "api/json.h"
#include "ca/ca.h"
#include "utils/openssl_ptr.h"

namespace vantro::api {
namespace {

using Body = std::function<std::string(const crt::Certificate&)>;

// The root's subject as one line, rendered by OpenSSL in the order and form
// `openssl x509 -subject` prints it (UTF-8 kept).
std::string SubjectText(crt::Span name) {
  const unsigned char* p = name.data();
  utils::OsslPtr<X509_NAME, X509_NAME_free> parsed(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size())));
  utils::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!parsed || !bio) return "";
  if (X509_NAME_print_ex(bio.get(), parsed.get(), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "";
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string CommonName(const crt::Certificate& root) {
  auto subject = crt::SummarizeName(root.subject);
  return subject ? subject->CommonName : std::string();
}

void Answer(http::ResponseWriter& w, http::Request& r, std::string_view type, const Body& body,
            std::string_view attachment = {}) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto root = internal::LoadRootCertificate();
  if (!root) return ErrorAnswer(w, root.error());
  const std::string bytes = body(**root);
  http::Headers& h = w.Header();
  h.Set("Content-Type", type);
  // The root can be replaced; a cached copy must be checked first.
  h.Set("Cache-Control", "no-cache");
  if (!attachment.empty()) {
    h.Set("Content-Disposition", "attachment; filename=" + internal::Quoted(attachment));
  }
  h.Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(200);
  w.Write(bytes);
}

std::string Der(const crt::Certificate& root) { return {root.der.begin(), root.der.end()}; }
std::string Pem(const crt::Certificate& root) { return crt::EncodePEM("CERTIFICATE", root.der); }
std::string Profile(const crt::Certificate& root) {
  return internal::AppleProfile(root.der, CommonName(root));
}

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The Host header's name without its port, or "" when it holds anything but
// the characters of a host name or an IP literal.
std::string HostWithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '[' || c == ']' || c == ':';
    if (!ok) return "";
  }
  return std::string(host);
}

// Where a phone that does not trust the CA yet can fetch /ca.crt without a
// certificate warning: PUBLIC_URL when it is plain HTTP, else the
// PLAIN_HTTP_PORT listener under the name the page was reached by. Empty when
// neither exists (the page then uses its own address).
std::string PlainCaUrl(const http::Request& r) {
  std::string base = Setting("PUBLIC_URL");
  while (base.ends_with('/')) base.pop_back();
  if (base.starts_with("http://")) return base + "/ca.crt";
  const std::string port = Setting("PLAIN_HTTP_PORT");
  if (Setting("ENABLE_TLS") != "true" || port.empty()) return "";
  const std::string host = HostWithoutPort(r.headers.Get("Host").value_or(""));
  if (host.empty()) return "";
  return "http://" + host + (port == "80" ? "" : ":" + port) + "/ca.crt";
}

// The issuing hierarchy, after the members above (which keep their bytes):
// whether the root is offline and until when its CRL holds, the issuing
// state, and every intermediate with its state, oldest first.
void AppendHierarchy(json::Writer& j) {
  ca::Store& store = ca::Files();
  j.Key("RootOffline").Bool(ca::RootOffline(store));
  j.Key("RootCrlNextUpdate");
  auto crl = ca::LoadCrl(store, ca::CrlOf::kRoot);
  std::optional<crt::CrlContent> parsed;
  if (crl && *crl) {
    if (auto p = crt::ParseCRL(**crl)) parsed = std::move(*p);
  }
  if (!parsed || !j.Time(parsed->nextUpdate)) j.Null();
  j.Key("IssuingState").String(ca::IssuingState(store));
  j.Key("Intermediates").BeginArray();
  if (auto list = ca::Intermediates(store)) {
    for (const ca::IntermediateInfo& i : *list) {
      j.BeginObject();
      j.Key("Id").String(i.id);
      j.Key("CommonName").String(CommonName(*i.cert));
      j.Key("Subject").String(SubjectText(i.cert->subject));
      j.Key("NotBefore");
      if (!j.Time(i.cert->notBefore)) j.Null();
      j.Key("NotAfter");
      if (!j.Time(i.cert->notAfter)) j.Null();
      j.Key("SHA256").String(internal::Fingerprint(i.cert->der));
      j.Key("State").String(i.revoked ? "revoked" : i.current ? "current" : "retired");
      j.Key("Unlocked").Bool(i.unlocked);
      j.Key("CertURL").String("/ca/" + i.id + ".crt");
      j.Key("CrlURL").String("/crl/" + i.id + ".der");
      j.EndObject();
    }
  }
  j.EndArray();
}

// What the trust dialog shows so that a user can compare it on the device,
// and the plain-HTTP address for its QR code ("PlainURL", last, "" when none).
std::string Info(const crt::Certificate& root, const std::string& plainUrl) {
  json::Writer j;
  j.BeginObject();
  j.Key("CommonName").String(CommonName(root));
  j.Key("Subject").String(SubjectText(root.subject));
  j.Key("NotBefore");
  if (!j.Time(root.notBefore)) j.Null();
  j.Key("NotAfter");
  if (!j.Time(root.notAfter)) j.Null();
  j.Key("SHA256").String(internal::Fingerprint(root.der));
  j.Key("PlainURL").String(plainUrl);
  AppendHierarchy(j);
  j.EndObject();
  return j.Take();
}

}  // namespace

// Without a Content-Disposition: a browser that knows the type (Firefox for a
// certificate, Safari for a profile) offers to install it instead of saving
// it. The page's links save them with the download attribute.
void CaCertDer(http::ResponseWriter& w, http::Request& r) {
  Answer(w, r, "application/x-x509-ca-cert", &Der);
}

void CaCertPem(http::ResponseWriter& w, http::Request& r) {
  Answer(w, r, "application/x-pem-file", &Pem, "ca.pem");
}

void CaMobileConfig(http::ResponseWriter& w, http::Request& r) {
  Answer(w, r, "application/x-apple-aspen-config", &Profile);
}

void CaInfo(http::ResponseWriter& w, http::Request& r) {
  const std::string plainUrl = PlainCaUrl(r);
  Answer(w, r, "application/json",
         [&](const crt::Certificate& root) { return Info(root, plainUrl); });
}

}  // namespace vantro::api

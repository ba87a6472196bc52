// What EST messages look like on the wire (RFC 7030 section 4, RFC 8951):
// DER in base64, lines or no lines, and certificate answers as certs-only
// PKCS #7.
#include <openssl/evp.h>

#include "api/internal.h"

namespace vantro::api::internal {

std::string EstBase64(crt::Span der) {
  // 64 characters a line, as MIME and the RFC's examples have it.
  std::string out;
  out.reserve(der.size() / 48 * 66 + 70);
  std::string line(66, '\0');
  for (size_t i = 0; i < der.size(); i += 48) {
    const size_t n = std::min<size_t>(48, der.size() - i);
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()), der.data() + i,
                                    static_cast<int>(n));
    out.append(line.data(), static_cast<size_t>(len));
    out += "\r\n";
  }
  return out;
}

std::optional<crt::Bytes> EstDecodeBase64(std::string_view text) {
  // Line breaks and other white space may come anywhere; anything else that
  // is not base64 makes the body unreadable.
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
    compact += c;
  }
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  const size_t pad = compact.ends_with("==") ? 2 : compact.ends_with("=") ? 1 : 0;
  if (compact.find('=') < compact.size() - pad) return std::nullopt;
  crt::Bytes out(compact.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

void EstAnswerCertificates(http::ResponseWriter& w, std::span<const crt::Bytes> certificates,
                           bool certsOnlyType) {
  const std::string body = EstBase64(crt::Pkcs7CertsOnly(certificates));
  w.Header().Set("Content-Type", certsOnlyType ? "application/pkcs7-mime; smime-type=certs-only"
                                               : "application/pkcs7-mime");
  w.Header().Set("Content-Transfer-Encoding", "base64");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace vantro::api::internal

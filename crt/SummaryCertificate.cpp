// The certificate summary of a parsed certificate.
#include <algorithm>
#include <string>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

const der::Oid kKeyUsage = {2, 5, 29, 15};
const der::Oid kSubjectAltName = {2, 5, 29, 17};
constexpr uint8_t kDnsNameTag = der::ContextPrimitive(2);

// Decimal digits of a non-negative big-endian integer of any length, by
// repeated division of the base-256 digits by 10.
std::string DecimalFromBigEndian(Span magnitude) {
  std::vector<uint8_t> n(magnitude.begin(), magnitude.end());
  std::string digits;
  auto isZero = [&] { return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; }); };
  while (!isZero()) {
    unsigned rem = 0;
    for (uint8_t& b : n) {
      unsigned cur = (rem << 8) | b;
      b = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits += static_cast<char>('0' + rem);
  }
  if (digits.empty()) return "0";
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// KeyUsage ::= BIT STRING; bit n (RFC 5280 4.2.1.3) counts as 2^n, n <= 8.
Result<unsigned> ReadKeyUsage(Span value) {
  der::Reader in(value);
  Span bits;
  uint8_t unused = 0;
  if (!in.ReadBitString(&bits, &unused) || !in.ExpectEnd()) {
    return Fail("x509: malformed key usage extension");
  }
  size_t length = bits.size() * 8 - (bits.empty() ? 0 : unused);
  unsigned sum = 0;
  for (unsigned n = 0; n <= 8 && n < length; ++n) {
    if ((bits[n / 8] & (0x80 >> (n % 8))) != 0) sum |= 1u << n;
  }
  return sum;
}

// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName; only the dNSName
// choice ([2] IMPLICIT IA5String) is kept, in stored order.
Result<void> ReadDnsNames(Span value, std::optional<std::vector<std::string>>& out) {
  der::Reader in(value), names;
  if (!in.ReadElement(der::kSequence, &names) || !in.ExpectEnd()) {
    return Fail("x509: malformed subject alternative name extension");
  }
  while (!names.Empty()) {
    uint8_t tag = 0;
    Span content;
    if (!names.ReadAny(&tag, &content) || (tag & 0xc0) != 0x80) {
      return Fail("x509: malformed subject alternative name extension");
    }
    if (tag != kDnsNameTag) continue;
    if (std::any_of(content.begin(), content.end(), [](uint8_t c) { return c >= 0x80; })) {
      return Fail("x509: subject alternative name DNS name is not an IA5String");
    }
    if (!out) out.emplace();
    out->emplace_back(content.begin(), content.end());
  }
  return {};
}

}  // namespace

std::string SerialDecimal(Span serial) { return DecimalFromBigEndian(serial); }

Result<CertSummary> SummarizeCertificate(const Certificate& cert) {
  CertSummary s;
  auto issuer = SummarizeName(cert.issuer);
  if (!issuer) return Fail(issuer.error());
  auto subject = SummarizeName(cert.subject);
  if (!subject) return Fail(subject.error());
  s.Issuer = std::move(*issuer);
  s.Subject = std::move(*subject);

  for (const Extension& ext : cert.extensions) {
    if (ext.id == kKeyUsage) {
      auto usage = ReadKeyUsage(ext.value);
      if (!usage) return Fail(usage.error());
      s.KeyUsage = *usage;
    } else if (ext.id == kSubjectAltName) {
      if (auto r = ReadDnsNames(ext.value, s.DNSNames); !r) return Fail(r.error());
    }
  }

  s.SerialNumber = DecimalFromBigEndian(cert.serial);
  s.NotBefore = cert.notBefore;
  s.NotAfter = cert.notAfter;
  s.SignatureAlgorithm = SignatureAlgorithmNumber(cert.signatureAlgorithm);
  return s;
}

}  // namespace vantro::crt

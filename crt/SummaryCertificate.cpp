// The certificate summary of a parsed certificate.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "crt/internal.h"

namespace vantro::crt {
namespace {

using internal::kDnsNameTag;
using internal::kExtKeyUsage;
using internal::kIpAddressTag;
using internal::kKeyUsage;
using internal::kRfc822NameTag;
using internal::kSubjectAltName;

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

// An iPAddress name's text: dotted quad or RFC 5952 form; other lengths are
// not addresses and are skipped.
std::optional<std::string> AddressText(Span octets) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = octets.size() == 4 ? AF_INET : octets.size() == 16 ? AF_INET6 : 0;
  if (family == 0 || inet_ntop(family, octets.data(), text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName; the dNSName
// ([2] IMPLICIT IA5String) and iPAddress ([7] IMPLICIT OCTET STRING) choices
// are kept, each in stored order.
Result<void> ReadNames(Span value, std::optional<std::vector<std::string>>& out,
                       std::optional<std::vector<std::string>>& addresses,
                       std::optional<std::vector<std::string>>& emails) {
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
    if (tag == kIpAddressTag) {
      if (auto text = AddressText(content)) {
        if (!addresses) addresses.emplace();
        addresses->push_back(std::move(*text));
      }
      continue;
    }
    if (tag == kRfc822NameTag) {
      // Addresses that are no IA5String are skipped, as they were before
      // e-mail names were read at all.
      if (std::any_of(content.begin(), content.end(), [](uint8_t c) { return c >= 0x80; })) {
        continue;
      }
      if (!emails) emails.emplace();
      emails->emplace_back(content.begin(), content.end());
      continue;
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

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
Result<std::vector<der::Oid>> ReadPurposes(Span value) {
  der::Reader in(value), seq;
  if (!in.ReadElement(der::kSequence, &seq) || !in.ExpectEnd()) {
    return Fail("x509: malformed extended key usage extension");
  }
  std::vector<der::Oid> out;
  while (!seq.Empty()) {
    der::Oid oid;
    if (!seq.ReadOid(&oid)) return Fail("x509: malformed extended key usage extension");
    out.push_back(std::move(oid));
  }
  return out;
}

}  // namespace

// By repeated division of the base-256 digits by 10.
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
      if (auto r = ReadNames(ext.value, s.DNSNames, s.IPAddresses, s.EmailAddresses); !r) {
        return Fail(r.error());
      }
    } else if (ext.id == kExtKeyUsage) {
      // Read for the listing's profile and for renewal; a summary of a
      // certificate from elsewhere does not fail over it.
      if (auto purposes = ReadPurposes(ext.value)) s.ExtKeyUsage = std::move(*purposes);
    }
  }

  s.SerialNumber = DecimalFromBigEndian(cert.serial);
  s.NotBefore = cert.notBefore;
  s.NotAfter = cert.notAfter;
  s.SignatureAlgorithm = SignatureAlgorithmNumber(cert.signatureAlgorithm);
  return s;
}

}  // namespace vantro::crt

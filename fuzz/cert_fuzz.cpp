// The X.509 parser and the summary the listing shows. A certificate that
// parses has every field inside its own bytes; its summary, written as JSON,
// is valid UTF-8 and valid JSON whatever the certificate's names hold.
#include <boost/json/parse.hpp>

#include "api/json.h"
#include "crt/crt.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

namespace {

bool Within(der::Span s, const der::Bytes& owner) {
  if (s.empty()) return true;
  return s.data() >= owner.data() && s.data() + s.size() <= owner.data() + owner.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  der::Span input(data, size);
  (void)crt::SignatureAlgorithmNumber(input);
  (void)crt::SummarizeName(input);

  auto cert = crt::ParseCertificateDER(input);
  if (!cert) {
    FUZZ_CHECK(cert.error().starts_with("x509: "));
    return 0;
  }
  const crt::Certificate& c = **cert;
  FUZZ_CHECK(std::equal(c.der.begin(), c.der.end(), input.begin(), input.end()));
  for (der::Span s : {c.tbs, c.serial, c.signatureAlgorithm, c.issuer, c.subject,
                      c.subjectPublicKeyInfo, c.signature}) {
    FUZZ_CHECK(Within(s, c.der));
  }
  for (const crt::Extension& e : c.extensions) FUZZ_CHECK(Within(e.value, c.der));
  FUZZ_CHECK(!c.serial.empty());

  // Name constraints of a CA from elsewhere: a refusal names the entry or the
  // malformed extension, never anything else.
  auto allowed = crt::CheckNameConstraints(c, {"a.example", "*.b.example", "10.0.0.1", "::1"});
  if (!allowed) {
    FUZZ_CHECK(allowed.error().starts_with("the name \"") ||
               allowed.error() == "x509: malformed name constraints extension");
  }

  auto summary = crt::SummarizeCertificate(c);
  if (!summary) {
    FUZZ_CHECK(summary.error().starts_with("x509: "));
    return 0;
  }
  FUZZ_CHECK(!summary->SerialNumber.empty());
  if (summary->IPAddresses) {
    for (const std::string& a : *summary->IPAddresses) FUZZ_CHECK(crt::ParseIPAddress(a));
  }
  for (size_t i = 0; i < summary->SerialNumber.size(); ++i) {
    char ch = summary->SerialNumber[i];
    FUZZ_CHECK((ch >= '0' && ch <= '9') || (i == 0 && ch == '-'));
  }
  api::json::Writer w;
  if (!api::json::WriteCertSummary(w, *summary)) return 0;  // a year without four digits
  FUZZ_CHECK(fuzz::IsValidUTF8(w.str()));
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(w.str(), ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(parsed.is_object());
  return 0;
}

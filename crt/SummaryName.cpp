// Distinguished names (RFC 5280 4.1.2.4) turned into the summary's name object.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "crt/internal.h"
#include "utils/utf8.h"

namespace vantro::crt {
namespace {

// BMPString: big-endian UTF-16 code units; a surrogate must be half of a pair.
Result<std::string> FromUtf16(Span s) {
  // Each unit takes two bytes, so an odd length is cut off mid-character. An empty value passes
  // and gives an empty string.
  if (s.size() % 2 != 0) return Fail("x509: invalid BMPString");
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t unit = (uint32_t{s[i]} << 8) | s[i + 1];
    // A low surrogate seen here has no high one before it, since a proper pair is consumed whole
    // below.
    if (unit >= 0xdc00 && unit <= 0xdfff) return Fail("x509: invalid BMPString");
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 3 >= s.size()) return Fail("x509: invalid BMPString");
      uint32_t low = (uint32_t{s[i + 2]} << 8) | s[i + 3];
      if (low < 0xdc00 || low > 0xdfff) return Fail("x509: invalid BMPString");
      // For D83D DE00: 0x3d << 10 is 0xf400, plus 0x200 and 0x10000 makes U+1F600.
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
      // Together with the loop's own step this skips all four bytes of the pair.
      i += 2;
    }
    utf8::Append(out, unit);
  }
  return out;
}

template <class Pred>
bool AllOf(Span s, Pred pred) {
  for (uint8_t c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// The tag decides which characters are allowed, and a value that breaks its type's rule fails
// instead of being repaired. BMPString is the one type converted; the others keep their bytes.
Result<std::string> AttributeText(uint8_t tag, Span v) {
  std::string raw(v.begin(), v.end());
  switch (tag) {
    case der::kPrintableString:
      if (!AllOf(v, [](uint8_t c) { return internal::IsPrintableChar(c); }))
        return Fail("x509: invalid PrintableString");
      return raw;
    case der::kUtf8String:
      if (!utf8::IsValid(raw)) return Fail("x509: invalid UTF8String");
      return raw;
    case der::kIA5String:
      if (!AllOf(v, [](uint8_t c) { return c < 0x80; })) return Fail("x509: invalid IA5String");
      return raw;
    case der::kNumericString:
      if (!AllOf(v, [](uint8_t c) { return c == ' ' || (c >= '0' && c <= '9'); })) {
        return Fail("x509: invalid NumericString");
      }
      return raw;
    case der::kBmpString:
      return FromUtf16(v);
    case der::kT61String:
      // Octets unchanged: the JSON writer replaces whatever is not UTF-8.
      return raw;
    default:
      return Fail("x509: unsupported string type in name");
  }
}

// The repeatable attributes the summary lists, by n of their type 2.5.4.n.
using NameList = std::optional<std::vector<std::string>> NameSummary::*;
// Member pointers let one loop in Apply serve all these fields; another repeatable attribute needs
// only a row here.
constexpr std::pair<uint64_t, NameList> kListed[] = {
    {6, &NameSummary::Country},       {7, &NameSummary::Locality},
    {8, &NameSummary::Province},      {9, &NameSummary::StreetAddress},
    {10, &NameSummary::Organization}, {11, &NameSummary::OrganizationalUnit},
    {17, &NameSummary::PostalCode},
};

// Types without a field of their own are ignored here but still reach Names through ReadAttribute.
// A repeated common name overwrites the earlier one, so the last in stored order stays.
void Apply(NameSummary& s, const der::Oid& type, const std::string& value) {
  if (type.size() != 4 || type[0] != 2 || type[1] != 5 || type[2] != 4) return;
  if (type[3] == 3) {
    s.CommonName = value;
    return;
  }
  if (type[3] == 5) {
    s.SerialNumber = value;
    return;
  }
  for (const auto& [arc, field] : kListed) {
    if (arc != type[3]) continue;
    auto& list = s.*field;
    // A list is created with its first value, so an absent attribute stays nullopt rather than an
    // empty list.
    if (!list) list.emplace();
    list->push_back(value);
    return;
  }
}

// AttributeTypeAndValue ::= SEQUENCE { type OID, value ANY }
Result<void> ReadAttribute(der::Reader& rdn, NameSummary& s) {
  der::Reader atv;
  NameAttribute attr;
  uint8_t tag = 0;
  Span value;
  if (!rdn.ReadElement(der::kSequence, &atv) || !atv.ReadOid(&attr.type) ||
      !atv.ReadAny(&tag, &value) || !atv.ExpectEnd()) {
    return Fail("x509: malformed name attribute");
  }
  auto text = AttributeText(tag, value);
  if (!text) return Fail(text.error());
  attr.value = std::move(*text);
  // Must come before the push_back below, which moves attr away.
  Apply(s, attr.type, attr.value);
  if (!s.Names) s.Names.emplace();
  s.Names->push_back(std::move(attr));
  return {};
}

}  // namespace

// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// Attributes are taken in stored order, RDN by RDN.
Result<NameSummary> SummarizeName(Span name) {
  der::Reader in(name), rdns;
  if (!in.ReadElement(der::kSequence, &rdns) || !in.ExpectEnd()) {
    return Fail("x509: malformed name");
  }
  NameSummary s;
  while (!rdns.Empty()) {
    der::Reader rdn;
    // An empty SET is refused, while an empty outer SEQUENCE is a valid name and gives a summary
    // with nothing set.
    if (!rdns.ReadElement(der::kSet, &rdn) || rdn.Empty()) return Fail("x509: malformed name");
    while (!rdn.Empty()) {
      // Each call consumes one attribute from rdn, which ends the loop; the first bad one fails
      // the whole name.
      if (auto r = ReadAttribute(rdn, s); !r) return Fail(r.error());
    }
  }
  return s;
}

}  // namespace vantro::crt

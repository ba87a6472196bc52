// Name constraints of an issuing certificate (RFC 5280, 4.2.1.10), applied to
// a creation request's names before any key is generated.
#include <algorithm>
#include <array>

#include "crt/internal.h"

namespace vantro::crt {
namespace {

// Decodes the permitted subtrees of a CA certificate into DNS bases and address ranges, then
// either hands those lists out or tests requested names against them. Both public entry points
// that take a certificate parse it through PermittedOf, so they agree on what is malformed and
// what is absent. A requested name is tried as an IP address first and otherwise treated as a DNS
// name; one matching subtree of its own type is enough.
struct Subtrees {
  std::vector<std::string> dns;
  std::vector<Bytes> ip;  // address followed by mask
};

// Folds ASCII letters only, independent of the locale; strings of different length compare
// unequal.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A dNSName constraint "example.com" covers example.com and every name below
// it; one written with a leading "." only the names below.
bool DnsWithin(std::string_view name, std::string_view base) {
  if (base.empty()) return true;
  if (base.front() == '.') {
    return name.size() > base.size() && EqualsNoCase(name.substr(name.size() - base.size()), base);
  }
  if (EqualsNoCase(name, base)) return true;
  // The octet before the suffix must be a dot, so for base "example.com" (11) "a.example.com"
  // passes with index 13-11-1=1, while "badexample.com" fails on the 'd' at index 2. The size test
  // comes first because it keeps that index from wrapping.
  return name.size() > base.size() && name[name.size() - base.size() - 1] == '.' &&
         EqualsNoCase(name.substr(name.size() - base.size()), base);
}

bool IpWithin(const Bytes& address, const Bytes& range) {
  // An IPv4 address needs 8 range bytes and an IPv6 one 32, so families never match each other and
  // the mask index below stays in bounds.
  if (range.size() != 2 * address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    const uint8_t mask = range[address.size() + i];
    if ((address[i] & mask) != (range[i] & mask)) return false;
  }
  return true;
}

// The permitted subtrees of the certificate's nameConstraints, if it has any.
// GeneralSubtree bases other than dNSName and iPAddress are not ours to check.
Result<std::optional<Subtrees>> PermittedOf(const Certificate& cert) {
  for (const Extension& ext : cert.extensions) {
    if (ext.id != internal::kNameConstraints) continue;
    der::Reader in(ext.value), nc, permitted;
    bool present = false;
    if (!in.ReadElement(der::kSequence, &nc) || !in.ExpectEnd() ||
        !nc.ReadOptional(der::ContextConstructed(0), &permitted, &present)) {
      return Fail("x509: malformed name constraints extension");
    }
    // Nullopt means unconstrained, as when the extension is absent; a Subtrees with empty lists
    // means that only other name types were listed.
    if (!present) return std::optional<Subtrees>();
    Subtrees out;
    while (!permitted.Empty()) {
      der::Reader subtree;
      uint8_t tag = 0;
      Span base;
      if (!permitted.ReadElement(der::kSequence, &subtree) || !subtree.ReadAny(&tag, &base)) {
        return Fail("x509: malformed name constraints extension");
      }
      if (tag == internal::kDnsNameTag) out.dns.emplace_back(base.begin(), base.end());
      if (tag == internal::kIpAddressTag) out.ip.emplace_back(base.begin(), base.end());
    }
    return std::optional<Subtrees>(std::move(out));
  }
  return std::optional<Subtrees>();
}

// Appends a mask as long as the address: prefix 12 on four bytes gives ff f0 00 00. The prefix
// must not exceed the address's bit count, or the loop writes past the buffer.
Bytes Range(std::initializer_list<uint8_t> address, size_t prefix) {
  Bytes out(address);
  const size_t n = out.size();
  out.resize(2 * n, 0);
  for (size_t bit = 0; bit < prefix; ++bit)
    out[n + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return out;
}

}  // namespace

Result<std::optional<PermittedNames>> PermittedNamesOf(const Certificate& caCert) {
  auto subtrees = PermittedOf(caCert);
  if (!subtrees) return Fail(subtrees.error());
  if (!*subtrees) return std::optional<PermittedNames>();
  return std::optional<PermittedNames>(
      PermittedNames{std::move((*subtrees)->dns), std::move((*subtrees)->ip)});
}

// Uses the address-then-mask layout that IpWithin expects.
std::vector<Bytes> PrivateIPRanges() {
  return {
      Range({10, 0, 0, 0}, 8),
      Range({172, 16, 0, 0}, 12),
      Range({192, 168, 0, 0}, 16),
      Range({127, 0, 0, 0}, 8),
      Range({169, 254, 0, 0}, 16),
      Range({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7),
      Range({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10),
      Range({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128),
  };
}

// Stops at the first name outside the subtrees; only that failure is marked kInvalidInput here,
// while a parse error is passed on.
Result<void> CheckNameConstraints(const Certificate& caCert,
                                  const std::vector<std::string>& names) {
  auto permitted = PermittedOf(caCert);
  if (!permitted) return Fail(permitted.error());
  if (!*permitted) return {};
  const Subtrees& trees = **permitted;
  for (const std::string& name : names) {
    bool within = true;
    if (auto address = ParseIPAddress(name)) {
      // A name type without subtrees is not constrained.
      within =
          trees.ip.empty() || std::any_of(trees.ip.begin(), trees.ip.end(),
                                          [&](const Bytes& r) { return IpWithin(*address, r); });
    } else if (!trees.dns.empty()) {
      // "*.a.example" is within a.example's subtree and example's alike.
      within = std::any_of(trees.dns.begin(), trees.dns.end(),
                           [&](const std::string& base) { return DnsWithin(name, base); });
    }
    if (!within) {
      return Fail("the name " + internal::Quote(name) +
                      " is outside the names the root CA permits (PermittedDNSDomains)",
                  ErrorKind::kInvalidInput);
    }
  }
  return {};
}

}  // namespace vantro::crt

// The checks of a creation request that need neither the root key nor a new
// key, so that a request that cannot succeed costs no decryption, no key
// generation and no file.
#include <arpa/inet.h>

#include <algorithm>

#include "crt/internal.h"

namespace vantro::crt {
namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;
constexpr int32_t kMaxValidityDays = 825;  // what Apple devices accept for a private CA

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<Bytes> ParseIPAddress(std::string_view text) {
  // inet_pton takes exactly the dotted quad and RFC 4291 text forms, without
  // brackets, zones or prefixes.
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  Bytes v4(4), v6(16);
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool IsHostName(std::string_view name, HostNameRules rules) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  if (rules.wildcard && name.starts_with("*.")) name.remove_prefix(2);
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel ||
        !std::all_of(label.begin(), label.end(), IsLabelChar) ||
        (!rules.underscore && label.find('_') != std::string_view::npos)) {
      return false;
    }
    // A hyphen at either end is no LDH label (RFC 952, RFC 1123, 2.1).
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) {
      // An all-numeric last label is no top-level domain (RFC 3696, 2), and
      // a name like 10.0.0.256 is neither a host name nor an address.
      return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    name.remove_prefix(dot + 1);
  }
}

Result<KeyType> CheckCertRequest(const model::CreateCertRequest& request) {
  const std::vector<std::string>& names = request.DNSNames;
  if (names.empty()) return Fail("at least one DNS name is required", ErrorKind::kInvalidInput);
  // The certificate encoder's own refusal first, over the whole list and with
  // its text, as if the certificate had been encoded.
  for (const std::string& name : names) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
      return Fail("x509: " + internal::Quote(name) + " cannot be encoded as an IA5String");
    }
  }
  for (const std::string& name : names) {
    if (!IsHostName(name) && !ParseIPAddress(name)) {
      return Fail("invalid DNS name " + internal::Quote(name) + ": not a host name or IP address",
                  ErrorKind::kInvalidInput);
    }
  }
  auto type = ParseKeyType(request.KeyType);
  if (!type) return Fail(type.error());
  if (auto days = CheckValidityDays(request.ValidityDays, request.ValidityDaysGiven); !days) {
    return Fail(days.error());
  }
  return type;
}

Result<void> CheckValidityDays(int32_t days, bool given) {
  if (days < 0 || days > kMaxValidityDays || (given && days == 0)) {
    return Fail("validitydays must be between 1 and 825", ErrorKind::kInvalidInput);
  }
  return {};
}

bool IsEmailAddress(std::string_view address) {
  constexpr size_t kMaxAddress = 254;  // RFC 5321, 4.5.3.1.3 less the angle brackets
  const size_t at = address.rfind('@');
  if (address.size() > kMaxAddress || at == std::string_view::npos || at == 0 || at > 64) {
    return false;
  }
  const std::string_view local = address.substr(0, at);
  for (char c : local) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f ||
        std::string_view("\"<>()[],;:@").find(c) != std::string_view::npos) {
      return false;
    }
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  return IsHostName(address.substr(at + 1), {.wildcard = false, .underscore = false});
}

}  // namespace vantro::crt

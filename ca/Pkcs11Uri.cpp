// The pkcs11: URIs of RFC 7512 that may name a signing key. The URI is stored
// in the root's key reference and shown on the page, so it is checked strictly:
// the grammar's characters only (no line break can enter a record), the known
// attribute names, a private key, and never a PIN.
#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string>

#include "ca/ca.h"

namespace vantro::ca {
namespace {

constexpr size_t kMaxUri = 1024;

constexpr std::array<std::string_view, 13> kPathAttributes = {
    "token",
    "manufacturer",
    "serial",
    "model",
    "library-manufacturer",
    "library-description",
    "library-version",
    "object",
    "type",
    "id",
    "slot-description",
    "slot-manufacturer",
    "slot-id",
};
constexpr std::array<std::string_view, 3> kQueryAttributes = {"pin-source", "module-name",
                                                              "module-path"};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// pk11-pchar (path) or pk11-qchar (query) characters, "%XX" escapes checked
// by the caller.
bool IsValueChar(char c, bool query) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  static constexpr std::string_view kUnreserved = "-._~";
  static constexpr std::string_view kPathExtra = ":[]@!$'()*+,=&";
  static constexpr std::string_view kQueryExtra = "/?|:[]@!$'()*+,=";
  return kUnreserved.find(c) != std::string_view::npos ||
         (query ? kQueryExtra : kPathExtra).find(c) != std::string_view::npos;
}

Result<void> Refuse(std::string_view why) {
  return Fail("KeyURI is not a usable pkcs11: URI: " + std::string(why), ErrorKind::kInvalidInput);
}

// One attribute "name=value" of the path (query false) or the query.
Result<void> CheckAttribute(std::string_view attr, bool query) {
  const size_t eq = attr.find('=');
  if (eq == std::string_view::npos || eq == 0) return Refuse("an attribute without a name=value");
  const std::string_view name = attr.substr(0, eq), value = attr.substr(eq + 1);
  if (name == "pin-value") {
    return Refuse("it holds the PIN; put the PIN in PKCS11_PIN_FILE instead");
  }
  const auto& known = query ? std::span<const std::string_view>(kQueryAttributes)
                            : std::span<const std::string_view>(kPathAttributes);
  if (std::ranges::find(known, name) == known.end()) {
    return Refuse("unknown attribute \"" + std::string(name) + "\"");
  }
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%') {
      if (i + 2 >= value.size() || !IsHex(value[i + 1]) || !IsHex(value[i + 2]))
        return Refuse("a broken %-escape");
      i += 2;
    } else if (!IsValueChar(value[i], query)) {
      return Refuse("a character the URI grammar does not allow in \"" + std::string(name) + "\"");
    }
  }
  if (name == "type" && value != "private") {
    return Refuse("type must be \"private\": the URI names the signing key");
  }
  return {};
}

Result<void> CheckAttributes(std::string_view list, char sep, bool query) {
  if (list.empty()) return {};
  size_t start = 0;
  while (true) {
    const size_t end = list.find(sep, start);
    auto ok = CheckAttribute(list.substr(start, end - start), query);
    if (!ok) return ok;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace

Result<void> CheckPkcs11Uri(std::string_view uri) {
  constexpr std::string_view kScheme = "pkcs11:";
  if (uri.size() > kMaxUri) return Refuse("longer than 1024 characters");
  if (!uri.starts_with(kScheme)) return Refuse("it does not start with \"pkcs11:\"");
  std::string_view rest = uri.substr(kScheme.size());
  const size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  if (path.empty()) return Refuse("it names no token or object");
  if (auto ok = CheckAttributes(path, ';', false); !ok) return ok;
  if (q != std::string_view::npos) return CheckAttributes(rest.substr(q + 1), '&', true);
  return {};
}

}  // namespace vantro::ca

// The extendedKeyUsage purposes the API names (RFC 5280, 4.2.1.12).
#include <array>
#include <utility>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

// Translates purpose names to OIDs and back by scanning one four-row table, so both directions
// agree; names match exactly, case included, and a failed lookup yields nullopt for an unknown
// name but an empty string for an unknown OID.
const std::array<std::pair<std::string_view, const der::Oid*>, 4> kPurposes = {{
    {"serverAuth", &kServerAuth},
    {"clientAuth", &kClientAuth},
    {"codeSigning", &kCodeSigning},
    {"emailProtection", &kEmailProtection},
}};

}  // namespace

std::optional<der::Oid> KeyPurposeOf(std::string_view name) {
  for (const auto& [text, oid] : kPurposes) {
    if (text == name) return *oid;
  }
  return std::nullopt;
}

std::string KeyPurposeName(const der::Oid& oid) {
  for (const auto& [text, known] : kPurposes) {
    if (*known == oid) return std::string(text);
  }
  return {};
}

std::vector<der::Oid> DefaultRootPurposes() { return {kServerAuth, kClientAuth}; }

}  // namespace vantro::crt

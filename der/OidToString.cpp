/*
 * Joins an OID's arcs in decimal with dots; no arcs give empty text.
 */
#include "der/der.h"

namespace vantro::der {

std::string OidToString(const Oid& oid) {
  std::string text;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (i != 0) text += '.';
    text += std::to_string(oid[i]);
  }
  return text;
}

}  // namespace vantro::der

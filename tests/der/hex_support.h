#pragma once
// Hex spellings of DER bytes for the der and crt tests: Hex reads "02 01 ff"
// (anything but hex digits is ignored), ToHex writes it back the same way.
#include <cstdint>
#include <string>
#include <string_view>

#include "der/der.h"

namespace vantro::hex_test {

inline der::Bytes Hex(std::string_view hex) {
  der::Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(der::Span bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace vantro::hex_test

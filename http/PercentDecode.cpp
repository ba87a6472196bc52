/*
 * Turns percent escapes back into bytes in a single pass. A malformed or cut-off escape is copied
 * as it stands, so decoding has no failure result.
 */
#include <string>

#include "http/path.h"

namespace vantro::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For %41 the digits give 4 * 16 + 1 = 65, the letter A; the loop's own ++i then passes
        // the last digit.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plusAsSpace) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace vantro::http

#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.h"

namespace vantro::api::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of s (RFC 3629,
// table 3-7 of Unicode: no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0 when the first octet does not begin one.
size_t ValidSequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xbf) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  uint8_t b = at(0);
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (b == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xf1 && b <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendEscapedAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '<':
      out += "\\u003c";
      return;
    case '>':
      out += "\\u003e";
      return;
    case '&':
      out += "\\u0026";
      return;
    default:
      break;
  }
  auto u = static_cast<uint8_t>(c);
  if (u < 0x20) {
    out += "\\u00";
    out += kHex[u >> 4];
    out += kHex[u & 0x0f];
    return;
  }
  out += c;
}

void AppendContents(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      AppendEscapedAscii(out, text[i]);
      ++i;
      continue;
    }
    size_t n = ValidSequenceLength(text.substr(i));
    if (n == 0) {
      // Only this octet is replaced: the next one may begin a valid sequence.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript string literals.
    std::string_view seq = text.substr(i, n);
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  AppendContents(out, text);
  out += '"';
}

std::string EscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendContents(out, text);
  return out;
}

}  // namespace vantro::api::json

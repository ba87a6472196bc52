// Quoting of names for failure texts.
#include <cstdio>

#include "crt/internal.h"
#include "utils/utf8.h"

namespace vantro::crt::internal {
namespace {

// Turns a byte string into double-quoted text that shows on one line, working from left to right.
// ASCII bytes are settled in a switch, longer UTF-8 sequences are decoded and put to the rune
// filter, and bytes that start no valid sequence are written as hex. Every path moves the index
// past what it consumed, so damaged input still ends and loses nothing.
bool IsPrintableRune(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;  // C0, DEL, C1
  if (cp == 0xa0 || cp == 0xad) return false;                // NBSP, soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
      (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff) {
    return false;  // other spaces, separators and format characters
  }
  if (cp >= 0xd800 && cp <= 0xdfff) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  if (cp >= 0xfdd0 && cp <= 0xfdef) return false;  // noncharacters
  // Catches the last two code points of each plane: 0x1fffe and 0x1ffff both give 0xfffe under the
  // mask.
  if ((cp & 0xfffe) == 0xfffe) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;  // interlinear annotation
  if (cp >= 0xf0000) return false;                 // supplementary private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The longest escape, \U with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Each continue goes on with the outer while loop; i has already moved on.
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // A valid UTF-8 sequence at i, else one invalid byte.
    if (utf8::Decoded d = utf8::DecodeAt(s, i); d.len > 1) {
      size_t len = d.len;
      uint32_t cp = d.cp;
      if (IsPrintableRune(cp)) {
        out += s.substr(i, len);
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", cp);
        out += buf;
      }
      i += len;
      continue;
    }
    // Only this one byte is skipped, so a valid sequence right behind it is still decoded.
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace vantro::crt::internal

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.h"
#include "utils/utf8.h"

namespace vantro::api::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Octets written as they are: ASCII from the space up, DEL included, except
// the five that are escaped. Everything else needs a closer look.
constexpr std::array<uint8_t, 256> kPlain = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0x20; c < 0x80; ++c) t[c] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<size_t>(c)] = 0;
  return t;
}();

void AppendEscapedAscii(std::string& out, uint8_t c) {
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
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

// Length of the run of plain octets at the start of p[0..n). Four at a time
// first: the PEM texts of a listing are almost entirely such runs.
size_t PlainRun(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i + 4 <= n && (kPlain[p[i]] & kPlain[p[i + 1]] & kPlain[p[i + 2]] & kPlain[p[i + 3]])) {
    i += 4;
  }
  while (i < n && kPlain[p[i]]) ++i;
  return i;
}

// Copies each run of plain octets in one append, and escapes or checks what
// lies between the runs.
void AppendContents(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t run = PlainRun(p + i, text.size() - i);
    out.append(text.data() + i, run);
    i += run;
    if (i == text.size()) break;
    if (p[i] < 0x80) {
      AppendEscapedAscii(out, p[i]);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeAt(text, i);
    if (d.len == 0) {
      // Only this octet is replaced: the next one may begin a valid sequence.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript string literals.
    if (d.cp == 0x2028 || d.cp == 0x2029) {
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, d.len);
    }
    i += d.len;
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

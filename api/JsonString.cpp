#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "api/json.h"
#include "utils/utf8.h"

namespace vantro::api::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when the
// first octet does not begin one.
size_t ValidSequenceLength(std::string_view s) { return utf8::DecodeAt(s, 0).len; }

// ASCII octets written as they are: everything from the space up, DEL
// included, except the five that are escaped.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> t{};
  for (size_t c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<size_t>(c)] = false;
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

// Whether any of the eight octets of w is not plain ASCII (a control, a
// non-ASCII octet, or one of the five escaped characters). Word-at-a-time
// tests of "Bit Twiddling Hacks": exact for existence, which is all we ask.
bool WordNeedsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto hasLess = [&](uint64_t x, uint8_t n) { return ((x - kOnes * n) & ~x & kHighs) != 0; };
  auto hasByte = [&](char c) { return hasLess(w ^ (kOnes * static_cast<uint8_t>(c)), 1); };
  return (w & kHighs) != 0 || hasLess(w, 0x20) || hasByte('"') || hasByte('\\') || hasByte('<') ||
         hasByte('>') || hasByte('&');
}

// Copies runs of octets that need no escape in one append each: the PEM
// texts of a listing are almost entirely such runs.
void AppendContents(std::string& out, std::string_view text) {
  size_t i = 0;
  size_t run = 0;  // start of the pending unescaped run
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    uint64_t word;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!WordNeedsCare(word)) {
        i += sizeof word;
        continue;
      }
    }
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (kPlainAscii[b]) {
        ++i;
        continue;
      }
      flush();
      AppendEscapedAscii(out, b);
      run = ++i;
      continue;
    }
    size_t n = ValidSequenceLength(text.substr(i));
    if (n == 0) {
      // Only this octet is replaced: the next one may begin a valid sequence.
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript string literals.
    std::string_view seq = text.substr(i, n);
    if (seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9") {
      flush();
      out += seq.back() == '\xa8' ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush();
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

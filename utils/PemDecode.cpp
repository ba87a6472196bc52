// Finds the PEM blocks of a text. Lenient where real files differ
// (comment lines before the block, header lines, CR LF line ends, blanks in
// the body), strict where a mistake would change the bytes: the END label must
// match, and the base64 must decode with its padding. A candidate that fails a
// test is dropped and the search resumes after its BEGIN line.
#include <array>

#include "utils/utils.h"

namespace vantro::utils {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its LF, a CR right before the LF, and trailing blanks.
struct Line {
  std::string_view text;
  std::string_view rest;  // after the LF
};
Line GetLine(std::string_view data) {
  size_t lf = data.find('\n');
  size_t end = lf == std::string_view::npos ? data.size() : lf;
  // The rest stays a view into the same text even when empty, so a walk over
  // the blocks always ends exactly at the text's end.
  std::string_view rest = data.substr(lf == std::string_view::npos ? data.size() : lf + 1);
  if (lf != std::string_view::npos && end > 0 && data[end - 1] == '\r') --end;
  std::string_view text = data.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return {text, rest};
}

std::string_view TrimSpaces(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Decoding table: the sextet value, or one of these markers.
constexpr int8_t kInvalid = -1, kSkip = -2, kPad = -3;
constexpr std::array<int8_t, 256> kBase64 = [] {
  std::array<int8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}();

// Standard base64 with required padding; spaces, tabs, CR and LF anywhere are
// ignored. Padding may only end the last quantum, and nothing may follow it.
// Every listing decodes each certificate this way, so whole quanta of four
// data characters (all of a PEM line) take a fast path; anything else goes
// one character at a time.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view body) {
  std::vector<uint8_t> out(body.size() / 4 * 3);  // at most three octets per four characters
  uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const auto* const end = p + body.size();
  uint32_t acc = 0;
  int count = 0;  // characters of the current quantum, pads included
  int pads = 0;
  bool finished = false;  // a padded quantum was completed
  while (p < end) {
    if (count == 0 && !finished && end - p >= 4) {
      const int a = kBase64[p[0]], b = kBase64[p[1]], c = kBase64[p[2]], d = kBase64[p[3]];
      if ((a | b | c | d) >= 0) {  // the markers are negative
        const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *o++ = static_cast<uint8_t>(v >> 16);
        *o++ = static_cast<uint8_t>(v >> 8);
        *o++ = static_cast<uint8_t>(v);
        p += 4;
        continue;
      }
    }
    int8_t v = kBase64[*p++];
    if (v == kSkip) continue;
    if (v == kInvalid || finished) return std::nullopt;
    if (v == kPad) {
      if (count < 2) return std::nullopt;
      ++pads;
      v = 0;
    } else if (pads > 0) {
      return std::nullopt;  // a character after a pad
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++count < 4) continue;
    *o++ = static_cast<uint8_t>(acc >> 16);
    if (pads < 2) *o++ = static_cast<uint8_t>(acc >> 8);
    if (pads < 1) *o++ = static_cast<uint8_t>(acc);
    finished = pads > 0;
    acc = 0;
    count = 0;
  }
  if (count != 0) return std::nullopt;
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// The text after the next "-----BEGIN " that starts a line, if any.
std::optional<std::string_view> FindBegin(std::string_view text, bool atLineStart) {
  if (atLineStart && text.starts_with(kBegin)) return text.substr(kBegin.size());
  size_t pos = text.find("\n-----BEGIN ");
  if (pos == std::string_view::npos) return std::nullopt;
  return text.substr(pos + 1 + kBegin.size());
}

// Tries the candidate whose BEGIN keyword has just been consumed. `afterBegin`
// is set to the text after the BEGIN line, where the search resumes on failure,
// and `afterEnd` to the text after the END line of a valid block.
std::optional<PemBlock> TryCandidate(std::string_view rest, std::string_view* afterBegin,
                                     std::string_view* afterEnd) {
  Line typeLine = GetLine(rest);
  *afterBegin = typeLine.rest;
  if (!typeLine.text.ends_with(kDashes)) return std::nullopt;
  std::string_view label = typeLine.text.substr(0, typeLine.text.size() - kDashes.size());

  PemBlock block;
  block.type = std::string(label);
  rest = typeLine.rest;
  for (;;) {
    if (rest.empty()) return std::nullopt;
    Line line = GetLine(rest);
    size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) break;
    block.headers[std::string(TrimSpaces(line.text.substr(0, colon)))] =
        std::string(TrimSpaces(line.text.substr(colon + 1)));
    rest = line.rest;
  }

  size_t bodyEnd = 0;
  size_t trailer = 0;
  if (block.headers.empty() && rest.starts_with(kEnd)) {
    bodyEnd = 0;
    trailer = kEnd.size();
  } else {
    size_t pos = rest.find("\n-----END ");
    if (pos == std::string_view::npos) return std::nullopt;
    bodyEnd = pos;
    trailer = pos + 1 + kEnd.size();
  }
  std::string_view endLine = rest.substr(trailer);
  if (!endLine.starts_with(label)) return std::nullopt;
  endLine.remove_prefix(label.size());
  if (!endLine.starts_with(kDashes)) return std::nullopt;
  endLine.remove_prefix(kDashes.size());
  Line last = GetLine(endLine);
  if (!last.text.empty()) return std::nullopt;

  auto bytes = DecodeBase64(rest.substr(0, bodyEnd));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  *afterEnd = last.rest;
  return block;
}

}  // namespace

std::optional<PemBlock> DecodeNextPEM(std::string_view& text) {
  std::string_view search = text;
  bool atLineStart = true;
  for (;;) {
    auto rest = FindBegin(search, atLineStart);
    if (!rest) return std::nullopt;
    std::string_view afterBegin, afterEnd;
    if (auto block = TryCandidate(*rest, &afterBegin, &afterEnd)) {
      text = afterEnd;
      return block;
    }
    search = afterBegin;
    atLineStart = true;
  }
}

std::optional<PemBlock> DecodeFirstPEM(std::string_view text) { return DecodeNextPEM(text); }

}  // namespace vantro::utils

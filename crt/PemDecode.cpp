// Finds the first PEM block of a text. Lenient where real files differ
// (comment lines before the block, header lines, CR LF line ends, blanks in
// the body), strict where a mistake would change the bytes: the END label must
// match, and the base64 must decode with its padding. A candidate that fails a
// test is dropped and the search resumes after its BEGIN line.
#include "crt/crt.h"

namespace vantro::crt {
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
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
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

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with required padding; spaces, tabs, CR and LF anywhere are
// ignored. Nothing may follow the padding.
std::optional<Bytes> DecodeBase64(std::string_view body) {
  std::string chars;
  chars.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') chars += c;
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = chars[i + static_cast<size_t>(k)];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads > 0) return std::nullopt;  // a character after a pad
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pads < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pads < 1) out.push_back(static_cast<uint8_t>(n));
  }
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
// is set to the text after the BEGIN line, where the search resumes on failure.
std::optional<PemBlock> TryCandidate(std::string_view rest, std::string_view* afterBegin) {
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
  if (!GetLine(endLine).text.empty()) return std::nullopt;

  auto bytes = DecodeBase64(rest.substr(0, bodyEnd));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  return block;
}

}  // namespace

std::optional<PemBlock> DecodeFirstPEM(std::string_view text) {
  bool atLineStart = true;
  for (;;) {
    auto rest = FindBegin(text, atLineStart);
    if (!rest) return std::nullopt;
    std::string_view afterBegin;
    if (auto block = TryCandidate(*rest, &afterBegin)) return block;
    text = afterBegin;
    atLineStart = true;
  }
}

}  // namespace vantro::crt

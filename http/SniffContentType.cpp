// Identifying a resource with an unknown MIME type (WHATWG MIME Sniffing,
// "scriptable" context): the signature tables are data, the few signatures
// that need an algorithm (MP4, WebM) are functions.
#include <array>
#include <cstdint>
#include <string>

#include "http/sniff.h"

namespace vantro::http {
namespace {

// Picks a content type for a body from its leading bytes alone. SniffContentType cuts the input to
// kSniffLen bytes, then runs its tests in a fixed order, and the first hit decides: HTML tags, the
// main signature table, MP4, WebM, the archive table. When none hits, a scan for binary bytes
// chooses between octet-stream and plain text, so there is a result for any input. The helpers
// share no mutable state; each gets the same cut view and does its own length checks before
// reading through At.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Tab, LF, FF, CR and ESC (0x1B) are left out, as they occur in text. Bytes from 0x20 up don't
// count either, so UTF-8 sequences pass as text.
bool IsBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The cast matters where char is signed: 0xFF would otherwise compare as -1. There is no bounds
// check, so callers must test the length first.
uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Returns data.size() for empty or all-whitespace input, never more, so callers can subtract it
// from the size without wrapping.
size_t SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(At(data, i))) ++i;
  return i;
}

// The HTML signatures: case-insensitive, after leading whitespace, followed by
// a tag-terminating byte (space or ">").
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool MatchesHtml(std::string_view data) {
  size_t start = SkipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    // The extra byte is the terminator, read below even when the tag differs. "<B" thus needs
    // three bytes after the whitespace.
    if (data.size() - start < tag.size() + 1) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) {
      uint8_t b = At(data, start + i);
      // Only the input is folded to upper case, so entries in kHtmlTags must be written in upper
      // case.
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
      same = b == static_cast<uint8_t>(tag[i]);
    }
    uint8_t end = At(data, start + tag.size());
    // The terminator keeps short tags from claiming longer ones: for "<BODY>", "<B" is followed by
    // "O" and fails, and the loop goes on to "<BODY".
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

// A byte pattern under a mask; with skipWhitespace leading whitespace bytes of
// the resource are ignored first.
struct MaskedSignature {
  std::string_view pattern;
  // When not empty, it must be as long as pattern, because Matches indexes both with the same
  // counter.
  std::string_view mask;  // empty: all 0xFF
  std::string_view type;
  bool skipWhitespace = false;
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded NUL bytes in the length, which a conversion from a plain char
// pointer would cut off. Literals are split before "AIFF" and "AVI " because the A would otherwise
// be read as part of the preceding hex escape.
const MaskedSignature kSignatures[] = {
    {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    // Byte order marks.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    // Audio and video.
    {".snd"sv, ""sv, "audio/basic"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
};

// Archives come after the MP4 and WebM algorithms in the standard's order.
const MaskedSignature kArchiveSignatures[] = {
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
};

bool Matches(std::string_view data, const MaskedSignature& sig) {
  size_t start = sig.skipWhitespace ? SkipWhitespace(data) : 0;
  if (data.size() - start < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    uint8_t mask = sig.mask.empty() ? 0xFF : static_cast<uint8_t>(sig.mask[i]);
    // The mask is applied to the input only, so a pattern byte under a 0x00 mask must itself be
    // 0x00 or the entry can never match.
    if ((At(data, start + i) & mask) != static_cast<uint8_t>(sig.pattern[i])) return false;
  }
  return true;
}

// "Matching the MP4 signature": an ftyp box whose major or a compatible brand
// begins with "mp4".
bool MatchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // Big-endian size, widened before shifting so that a high first byte doesn't shift into the sign
  // bit of int. Bytes 00 00 00 18 give 24.
  uint32_t boxSize = (uint32_t{At(data, 0)} << 24) | (uint32_t{At(data, 1)} << 16) |
                     (uint32_t{At(data, 2)} << 8) | uint32_t{At(data, 3)};
  // The whole box must lie within the cut view, which also keeps the brand loop's reads in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Starts past the four bytes after the major brand, which are not a brand. With boxSize 24 it
  // checks offsets 16 and 20.
  for (size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// "Matching the WebM signature": an EBML header whose DocType element reads
// "webm".
bool MatchesWebm(std::string_view data) {
  const size_t length = data.size();
  if (length < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t iter = 4; iter < length && iter < 38; ++iter) {
    if (At(data, iter) != 0x42 || iter + 1 >= length || At(data, iter + 1) != 0x82) continue;
    iter += 2;
    if (iter >= length) break;
    // The element size is a variable-length integer; only its length matters.
    size_t numberSize = 1;
    // Tests one byte from its top bit down; the position of the first set bit gives the length.
    // 0x84 gives 1, 0x40 gives 2. The bounds stop it at 8 or at the bytes left.
    for (uint8_t mask = 0x80; numberSize < 8 && numberSize < length - iter; mask >>= 1) {
      if (At(data, iter) & mask) break;
      ++numberSize;
    }
    iter += numberSize;
    if (iter + 4 >= length) break;
    // Zero bytes before the name are skipped. If they run to the end, substr yields an empty view
    // and the match fails.
    size_t p = iter;
    while (p < length && At(data, p) == 0x00) ++p;
    return data.substr(p).starts_with("webm");
  }
  return false;
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  if (MatchesHtml(data)) return "text/html; charset=utf-8";
  for (const MaskedSignature& sig : kSignatures) {
    if (Matches(data, sig)) return std::string(sig.type);
  }
  if (MatchesMp4(data)) return "video/mp4";
  if (MatchesWebm(data)) return "video/webm";
  for (const MaskedSignature& sig : kArchiveSignatures) {
    if (Matches(data, sig)) return std::string(sig.type);
  }
  // Only the cut prefix is scanned, so a binary byte beyond it has no effect. Empty input skips
  // the loop and is reported as text.
  for (char c : data) {
    if (IsBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vantro::http

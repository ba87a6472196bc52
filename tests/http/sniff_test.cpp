/*
 * Checks that a content type is guessed from the leading bytes of a body alone. Each row pairs a
 * short sample with the one type expected for it, and a single loop feeds them all through
 * SniffContentType. Samples with no known signature fall back to plain text or, if they hold a
 * binary control byte, to application/octet-stream. Near misses stand beside real matches to pin
 * where a signature ends.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

namespace vantro::http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string and not a plain pointer, because many samples contain NUL bytes. Such rows need
  // the s suffix, which keeps the full length; without it the sample would be cut at its first
  // NUL.
  std::string data;
  const char* type;
};

// The mp4 literals are split after the length byte because "f" is a hex digit and would be read as
// part of the escape before "ftyp". That length counts the whole box: 0x18 is 24 bytes, made of 4
// for the length, 4 for "ftyp", 4 for the major brand, 4 for the version and 8 for two compatible
// brands. In the last two rows the control byte sits at offset 512, just outside the inspected
// part, and at offset 511, its last byte.
const SniffCase kSniffCases[] = {
    {"empty", "", "text/plain; charset=utf-8"},
    {"json status body", R"({"status":"ok"})", "text/plain; charset=utf-8"},
    {"html doctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
    {"html after whitespace, lower case", " \t\r\n<html><body>", "text/html; charset=utf-8"},
    {"html tag needs a terminator", "<htmlx>", "text/plain; charset=utf-8"},
    {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"html one-letter tag", "<b>bold</b>", "text/html; charset=utf-8"},
    {"html tag at the very end", "<p", "text/plain; charset=utf-8"},
    {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFFh\0i"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
    {"cursor", "\0\0\2\0"s, "image/x-icon"},
    {"bmp", "BM\x10\0"s, "image/bmp"},
    {"gif87", "GIF87a..", "image/gif"},
    {"gif89", "GIF89a..", "image/gif"},
    {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"basic audio", ".snd\0\0"s, "audio/basic"},
    {"aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
    {"mp3 with id3", "ID3\x03\0"s, "audio/mpeg"},
    {"ogg", "OggS\0\x02"s, "application/ogg"},
    {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
    {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
    {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
    {"mp4 major brand",
     "\0\0\0\x18"
     "ftypmp42\0\0\0\0mp42isom"s,
     "video/mp4"},
    {"mp4 compatible brand",
     "\0\0\0\x18"
     "ftypisom\0\0\0\0iso2mp41"s,
     "video/mp4"},
    {"ftyp without mp4 brand",
     "\0\0\0\x10"
     "ftypqt  \0\0\0\0"s,
     "application/octet-stream"},
    {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
    {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s,
     "application/octet-stream"},
    {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
    {"rar", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
    {"binary byte", "abc\x01", "application/octet-stream"},
    {"NUL byte", "abc\0"s, "application/octet-stream"},
    {"escape byte 0x1B is text", "abc\x1B[0m", "text/plain; charset=utf-8"},
    {"form feed and tabs are text", "a\tb\x0C\r\n", "text/plain; charset=utf-8"},
    {"high bytes are text", "\xC3\xA9t\xC3\xA9", "text/plain; charset=utf-8"},
    {"binary after 512 bytes is ignored", std::string(512, 'a') + "\x01",
     "text/plain; charset=utf-8"},
    {"binary within 512 bytes", std::string(511, 'a') + "\x01", "application/octet-stream"},
};

TEST(SniffContentType, Table) {
  for (const SniffCase& c : kSniffCases) {
    // Samples may be unprintable or hundreds of bytes long, so the row's name is traced and not
    // its data.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.data), c.type);
  }
}

}  // namespace
}  // namespace vantro::http

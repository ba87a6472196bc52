// DER writer: definite lengths in their shortest form, minimal integers,
// SET OF sorted by complete encodings (X.690 10.1, 8.3.2, 11.6).
#include <algorithm>
#include <cstdio>

#include "der/der.h"

namespace vantro::der {
namespace {

void AppendLength(Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
    return;
  }
  uint8_t buf[sizeof(size_t)];
  size_t n = 0;
  for (size_t v = len; v != 0; v >>= 8) buf[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(buf[--n]);
}

void AppendBase128(Bytes& out, uint64_t v) {
  uint8_t buf[10];
  size_t n = 0;
  do {
    buf[n++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(buf[--n] | 0x80));
  out.push_back(buf[0]);
}

}  // namespace

void Writer::AddElement(uint8_t tag, Span content) {
  out_.push_back(tag);
  AppendLength(out_, content.size());
  out_.insert(out_.end(), content.begin(), content.end());
}

void Writer::AddRaw(Span encoded) { out_.insert(out_.end(), encoded.begin(), encoded.end()); }

void Writer::AddInteger(int64_t value) {
  uint8_t buf[8];
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i, v >>= 8) buf[i] = static_cast<uint8_t>(v);
  // Drop leading octets while the next one still carries the same sign bit.
  size_t start = 0;
  while (start < 7 && ((buf[start] == 0x00 && (buf[start + 1] & 0x80) == 0) ||
                       (buf[start] == 0xff && (buf[start + 1] & 0x80) != 0))) {
    ++start;
  }
  AddElement(kInteger, Span(buf + start, 8 - start));
}

void Writer::AddUnsignedInteger(Span magnitude) {
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  Span digits = magnitude.subspan(start);
  const bool pad = digits.empty() || (digits[0] & 0x80) != 0;
  // Written in place, without a temporary: callers pass private key numbers.
  out_.push_back(kInteger);
  AppendLength(out_, digits.size() + (pad ? 1 : 0));
  if (pad) out_.push_back(0);
  out_.insert(out_.end(), digits.begin(), digits.end());
}

void Writer::AddBoolean(bool value) {
  const uint8_t v = value ? 0xff : 0x00;
  AddElement(kBoolean, Span(&v, 1));
}

void Writer::AddNull() { AddElement(kNull, Span()); }

void Writer::AddOid(const Oid& oid) {
  Bytes content;
  if (oid.size() >= 2) {
    AppendBase128(content, oid[0] * 40 + oid[1]);
    for (size_t i = 2; i < oid.size(); ++i) AppendBase128(content, oid[i]);
  }
  AddElement(kOid, content);
}

void Writer::AddOctetString(Span content) { AddElement(kOctetString, content); }

void Writer::AddBitString(Span bytes, uint8_t unusedBits) {
  Bytes content;
  content.reserve(bytes.size() + 1);
  content.push_back(unusedBits);
  content.insert(content.end(), bytes.begin(), bytes.end());
  AddElement(kBitString, content);
}

void Writer::AddString(uint8_t tag, std::string_view text) {
  AddElement(tag, Span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool Writer::AddTime(int64_t unixSeconds) {
  CivilTime t = CivilFromUnix(unixSeconds);
  if (t.year < 0 || t.year > 9999) return false;
  char buf[20];
  const bool utc = t.year >= 1950 && t.year <= 2049;
  int n = utc ? std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ",
                              static_cast<int>(t.year % 100), t.month, t.day, t.hour, t.minute,
                              t.second)
              : std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ",
                              static_cast<int>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  AddString(utc ? kUtcTime : kGeneralizedTime, std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

void Writer::AddSetOf(std::vector<Bytes> elements) {
  // Lexicographic octet order, a proper prefix first: exactly X.690 11.6.
  std::sort(elements.begin(), elements.end());
  Bytes content;
  for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
  AddElement(kSet, content);
}

}  // namespace vantro::der

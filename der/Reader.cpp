// Strict DER reader (ITU-T X.690, DER subset). Every function either consumes
// exactly one well-formed element or leaves the reader where it was.
#include <algorithm>

#include "der/der.h"

namespace vantro::der {
namespace {

// Splits the next element into tag, header length and content length. Fails
// closed on everything DER forbids or that we never need: high tag numbers,
// indefinite lengths, long forms that a short form (or fewer octets) could
// express, and lengths that run past the input.
bool ParseHeader(Span data, uint8_t* tag, size_t* headerLen, size_t* contentLen) {
  if (data.size() < 2) return false;
  uint8_t t = data[0];
  if ((t & 0x1f) == 0x1f) return false;  // high tag number form
  uint8_t first = data[1];
  size_t len = 0;
  size_t hdr = 2;
  if (first < 0x80) {
    len = first;
  } else {
    size_t count = first & 0x7f;
    if (count == 0) return false;                // indefinite length (BER only)
    if (count > sizeof(uint32_t)) return false;  // far beyond anything we read
    if (data.size() < 2 + count) return false;
    if (data[2] == 0) return false;  // leading zero octet: not minimal
    for (size_t i = 0; i < count; ++i) len = (len << 8) | data[2 + i];
    if (len < 0x80) return false;  // short form was required
    hdr += count;
  }
  if (data.size() - hdr < len) return false;
  *tag = t;
  *headerLen = hdr;
  *contentLen = len;
  return true;
}

bool IsDigits(Span s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t c) { return c >= '0' && c <= '9'; });
}

int Number(Span s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::optional<uint8_t> Reader::PeekTag() const {
  if (data_.empty()) return std::nullopt;
  return data_[0];
}

bool Reader::ReadAny(uint8_t* tag, Span* content, Span* whole) {
  uint8_t t = 0;
  size_t hdr = 0, len = 0;
  if (!ParseHeader(data_, &t, &hdr, &len)) return false;
  if (tag != nullptr) *tag = t;
  if (content != nullptr) *content = data_.subspan(hdr, len);
  if (whole != nullptr) *whole = data_.first(hdr + len);
  data_ = data_.subspan(hdr + len);
  return true;
}

bool Reader::ReadElement(uint8_t tag, Span* content, Span* whole) {
  auto next = PeekTag();
  if (!next || *next != tag) return false;
  return ReadAny(nullptr, content, whole);
}

bool Reader::ReadElement(uint8_t tag, Reader* content, Span* whole) {
  Span c;
  if (!ReadElement(tag, &c, whole)) return false;
  if (content != nullptr) *content = Reader(c);
  return true;
}

bool Reader::ReadOptional(uint8_t tag, Reader* content, bool* present) {
  auto next = PeekTag();
  if (!next || *next != tag) {
    *present = false;
    return true;
  }
  *present = true;
  return ReadElement(tag, content);
}

bool Reader::ReadIntegerBytes(Span* content) {
  Reader copy = *this;
  Span c;
  if (!copy.ReadElement(kInteger, &c)) return false;
  if (c.empty()) return false;
  // Minimal two's complement: the first nine bits are never all equal.
  if (c.size() > 1 &&
      ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xff && (c[1] & 0x80) != 0))) {
    return false;
  }
  *content = c;
  *this = copy;
  return true;
}

bool Reader::ReadInt64(int64_t* value) {
  Reader copy = *this;
  Span c;
  if (!copy.ReadIntegerBytes(&c) || c.size() > 8) return false;
  uint64_t v = (c[0] & 0x80) ? ~uint64_t{0} : 0;  // sign extension
  for (uint8_t b : c) v = (v << 8) | b;
  *value = static_cast<int64_t>(v);
  *this = copy;
  return true;
}

bool Reader::ReadBoolean(bool* value) {
  Reader copy = *this;
  Span c;
  if (!copy.ReadElement(kBoolean, &c) || c.size() != 1) return false;
  if (c[0] != 0x00 && c[0] != 0xff) return false;
  *value = c[0] == 0xff;
  *this = copy;
  return true;
}

bool Reader::ReadNull() {
  Reader copy = *this;
  Span c;
  if (!copy.ReadElement(kNull, &c) || !c.empty()) return false;
  *this = copy;
  return true;
}

bool Reader::ReadOid(Oid* oid) {
  Reader copy = *this;
  Span c;
  if (!copy.ReadElement(kOid, &c) || c.empty()) return false;
  // Every octet ends at most one arc and the first splits in two: one
  // allocation instead of a growth series (names and extensions read many).
  Oid arcs;
  arcs.reserve(c.size() + 1);
  size_t i = 0;
  while (i < c.size()) {
    if (c[i] == 0x80) return false;  // padded subidentifier
    uint64_t v = 0;
    for (;;) {
      if (i >= c.size()) return false;  // last octet still had its top bit set
      if (v > (UINT64_MAX >> 7)) return false;
      uint8_t b = c[i++];
      v = (v << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (arcs.empty()) {
      uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs.push_back(first);
      arcs.push_back(v - 40 * first);
    } else {
      arcs.push_back(v);
    }
  }
  *oid = std::move(arcs);
  *this = copy;
  return true;
}

bool Reader::ReadBitString(Span* bytes, uint8_t* unusedBits) {
  Reader copy = *this;
  Span c;
  if (!copy.ReadElement(kBitString, &c) || c.empty()) return false;
  uint8_t unused = c[0];
  if (unused > 7) return false;
  if (c.size() == 1 && unused != 0) return false;
  // DER: the unused bits of the last octet are zero.
  if (unused != 0 && (c.back() & ((1u << unused) - 1)) != 0) return false;
  *bytes = c.subspan(1);
  *unusedBits = unused;
  *this = copy;
  return true;
}

bool Reader::ReadOctetString(Span* content) { return ReadElement(kOctetString, content); }

bool Reader::ReadTime(int64_t* unixSeconds) {
  Reader copy = *this;
  uint8_t tag = 0;
  Span c;
  if (!copy.ReadAny(&tag, &c)) return false;
  CivilTime t{};
  size_t pos = 0;
  if (tag == kUtcTime) {
    if (c.size() != 13) return false;
    if (!IsDigits(c.first(12)) || c[12] != 'Z') return false;
    int yy = Number(c, 0, 2);
    t.year = yy < 50 ? 2000 + yy : 1900 + yy;
    pos = 2;
  } else if (tag == kGeneralizedTime) {
    if (c.size() != 15) return false;
    if (!IsDigits(c.first(14)) || c[14] != 'Z') return false;
    t.year = Number(c, 0, 4);
    pos = 4;
  } else {
    return false;
  }
  t.month = Number(c, pos, 2);
  t.day = Number(c, pos + 2, 2);
  t.hour = Number(c, pos + 4, 2);
  t.minute = Number(c, pos + 6, 2);
  t.second = Number(c, pos + 8, 2);
  if (t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  *unixSeconds = UnixFromCivil(t);
  *this = copy;
  return true;
}

}  // namespace vantro::der

// DER writer: definite lengths in their shortest form, minimal integers,
// SET OF sorted by complete encodings (X.690 10.1, 8.3.2, 11.6).
#include <algorithm>
#include <cstddef>
#include <cstdint>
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

Writer::Writer(Writer&& other) noexcept
    : own_(std::move(other.own_)), state_(other.state_ == &other.own_ ? &own_ : other.state_) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this == &other) return *this;
  own_ = std::move(other.own_);
  state_ = other.state_ == &other.own_ ? &own_ : other.state_;
  return *this;
}

Writer::Writer(const Writer& other)
    : own_(other.own_), state_(other.state_ == &other.own_ ? &own_ : other.state_) {}

Writer& Writer::operator=(const Writer& other) {
  if (this == &other) return *this;
  own_ = other.own_;
  state_ = other.state_ == &other.own_ ? &own_ : other.state_;
  return *this;
}

std::optional<Bytes> Writer::Finish() {
  if (state_->failed) return std::nullopt;
  return Take();
}

size_t Writer::Open(uint8_t tag) {
  state_->out.push_back(tag);
  state_->out.push_back(0);  // the length, once known; most fit in one octet
  return state_->out.size();
}

void Writer::Close(size_t contentStart) {
  Bytes& out = state_->out;
  const size_t len = out.size() - contentStart;
  if (len < 0x80) {
    out[contentStart - 1] = static_cast<uint8_t>(len);
    return;
  }
  uint8_t buf[sizeof(size_t)];
  size_t n = 0;
  for (size_t v = len; v != 0; v >>= 8) buf[n++] = static_cast<uint8_t>(v);
  // Moves the content up within the buffer: with enough capacity reserved no
  // second copy of it is ever made.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(contentStart), n, 0);
  out[contentStart - 1] = static_cast<uint8_t>(0x80 | n);
  for (size_t i = 0; i < n; ++i) out[contentStart + i] = buf[n - 1 - i];
}

void Writer::AddElement(uint8_t tag, Span content) {
  state_->out.push_back(tag);
  AppendLength(state_->out, content.size());
  state_->out.insert(state_->out.end(), content.begin(), content.end());
}

std::span<uint8_t> Writer::AddSpace(size_t n) {
  Bytes& out = state_->out;
  out.resize(out.size() + n);
  return std::span<uint8_t>(out.data() + out.size() - n, n);
}

void Writer::AddRaw(Span encoded) {
  state_->out.insert(state_->out.end(), encoded.begin(), encoded.end());
}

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
  Bytes& out = state_->out;
  out.push_back(kInteger);
  AppendLength(out, digits.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), digits.begin(), digits.end());
}

void Writer::AddBoolean(bool value) {
  const uint8_t v = value ? 0xff : 0x00;
  AddElement(kBoolean, Span(&v, 1));
}

void Writer::AddNull() { AddElement(kNull, Span()); }

// X.690 8.19: the first two arcs share one subidentifier, 40 * first +
// second, so the first is 0, 1 or 2 and, below 2, the second is below 40.
void Writer::AddOid(const Oid& oid) {
  if (oid.size() < 2 || oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40) || oid[1] > UINT64_MAX - 80) {
    state_->failed = true;
    return;
  }
  AddConstructed(kOid, [&](Writer& content) {
    AppendBase128(content.state_->out, oid[0] * 40 + oid[1]);
    for (size_t i = 2; i < oid.size(); ++i) AppendBase128(content.state_->out, oid[i]);
  });
}

void Writer::AddOctetString(Span content) { AddElement(kOctetString, content); }

void Writer::AddBitString(Span bytes, uint8_t unusedBits) {
  const bool padded = unusedBits != 0;
  if (unusedBits > 7 || (padded && bytes.empty()) ||
      (padded && (bytes.back() & ((1u << unusedBits) - 1)) != 0)) {
    state_->failed = true;
    return;
  }
  AddConstructed(kBitString, [&](Writer& content) {
    content.state_->out.push_back(unusedBits);
    content.AddRaw(bytes);
  });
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
  // An explicit comparison: GCC 12 at -O3 misreads the inlined vector <=> as
  // a memcmp of unbounded length (-Wstringop-overread).
  std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  AddConstructed(kSet, [&](Writer& content) {
    for (const Bytes& e : elements) content.AddRaw(e);
  });
}

}  // namespace vantro::der

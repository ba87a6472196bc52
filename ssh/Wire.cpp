// RFC 4251, section 5: the data types every SSH structure is made of. Lengths
// are 32-bit big-endian; an mpint is two's complement, so a magnitude whose
// top bit is set needs a zero octet in front, and zero is the empty string.
#include <algorithm>

#include "ssh/ssh.h"

namespace vantro::ssh {

Writer& Writer::Uint32(uint32_t v) {
  // Shifting by 24, 16, 8 and 0 sends the top octet first whatever the host's byte order:
  // 0x01020304 goes out as 01 02 03 04. The counter is signed because the loop ends when it
  // reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::Uint64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::String(Span bytes) {
  Uint32(static_cast<uint32_t>(bytes.size()));
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

Writer& Writer::String(std::string_view text) {
  return String(Span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Writer& Writer::Mpint(Span magnitude) {
  // For 00 00 80 this stops at 80, whose top bit calls for padding, so the output is length 2 and
  // then 00 80. A magnitude of zeros only, or an empty one, leaves no digits and writes just a
  // zero length.
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  Span digits(first, magnitude.end());
  const bool pad = !digits.empty() && (digits.front() & 0x80) != 0;
  Uint32(static_cast<uint32_t>(digits.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  out_.insert(out_.end(), digits.begin(), digits.end());
  return *this;
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  return String(joined);
}

Writer& Writer::Raw(Span bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

bool Reader::Uint32(uint32_t* v) {
  if (in_.size() < 4) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v = (*v << 8) | in_[static_cast<size_t>(i)];
  in_ = in_.subspan(4);
  return true;
}

bool Reader::Uint64(uint64_t* v) {
  if (in_.size() < 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v = (*v << 8) | in_[static_cast<size_t>(i)];
  in_ = in_.subspan(8);
  return true;
}

bool Reader::String(Span* bytes) {
  // The length is taken from a copy, so a complete length with too few octets behind it leaves
  // this reader where it was. The result is a view into the input, which must outlive it.
  Reader peek = *this;
  uint32_t n = 0;
  if (!peek.Uint32(&n) || peek.in_.size() < n) return false;
  *bytes = peek.in_.first(n);
  in_ = peek.in_.subspan(n);
  return true;
}

bool Reader::String(std::string* text) {
  Span bytes;
  if (!String(&bytes)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

bool Reader::Mpint(Span* magnitude) {
  Reader peek = *this;
  Span raw;
  if (!peek.String(&raw)) return false;
  if (!raw.empty()) {
    // After the length, 00 80 yields 80, while 80 alone, 00 alone and 00 7f are refused. Zero is
    // accepted only as the empty string.
    if ((raw[0] & 0x80) != 0) return false;                                      // negative
    if (raw[0] == 0 && (raw.size() == 1 || (raw[1] & 0x80) == 0)) return false;  // not minimal
    if (raw[0] == 0) raw = raw.subspan(1);
  }
  *magnitude = raw;
  *this = peek;
  return true;
}

}  // namespace vantro::ssh

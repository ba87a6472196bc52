/*
 * Appends JSON text to out_ as calls arrive, with one hasMember_ flag per open object or array to
 * place the commas. The caller must pair each begin with its end and follow each key with one
 * value.
 */
#include <fmt/format.h>

#include <iterator>

#include "api/json.h"
#include "der/der.h"

namespace vantro::api::json {

// In {"a":1,"b":2} the key "a" sets the flag, 1 only clears afterKey_, and "b" finds the flag set
// and gets the comma.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasMember_.empty()) return;
  if (hasMember_.back()) out_ += ',';
  hasMember_.back() = true;
}

Writer& Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  hasMember_.push_back(false);
  return *this;
}

Writer& Writer::Close(char bracket) {
  out_ += bracket;
  hasMember_.pop_back();
  return *this;
}

Writer& Writer::BeginObject() { return Open('{'); }
Writer& Writer::EndObject() { return Close('}'); }
Writer& Writer::BeginArray() { return Open('['); }
Writer& Writer::EndArray() { return Close(']'); }

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

// Goes out unquoted and as given, so the text must already be a JSON number; it may exceed 64
// bits.
Writer& Writer::Digits(std::string_view decimalDigits) {
  BeforeValue();
  out_ += decimalDigits;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

bool Writer::Time(int64_t unixSeconds) {
  der::CivilTime t = der::CivilFromUnix(unixSeconds);
  // Refused before anything is written, but a preceding key is already in out_, so the caller must
  // drop the document.
  if (t.year < 0 || t.year > 9999) return false;
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z\"", t.year,
                 t.month, t.day, t.hour, t.minute, t.second);
  return true;
}

}  // namespace vantro::api::json

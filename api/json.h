#pragma once
// The system's JSON writer. Every answer that writes JSON goes through it, so
// the escaping rules, key order and number forms are the same everywhere: no
// whitespace between tokens; <, > and & escaped so an answer can be embedded
// in HTML; U+2028/U+2029 escaped for JavaScript string literals; invalid UTF-8
// octets replaced one by one with U+FFFD so the output is always valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crt/crt.h"
#include "utils/result.h"

namespace vantro::api::json {

// Appends text as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);
// The contents of a JSON string for text, without the quotes.
[[nodiscard]] std::string EscapeString(std::string_view text);

// A streaming writer: commas and colons are placed by the writer itself, so
// callers only say what comes next. Callers write object keys in the order
// they want them to appear.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  // A bare number from its decimal digits, for integers of any size.
  Writer& Digits(std::string_view decimalDigits);
  Writer& Null();
  Writer& Bool(bool value);
  // RFC 3339 "YYYY-MM-DDTHH:MM:SSZ" in UTC. False (and nothing written) for a
  // year outside 0-9999, which has no four-digit form.
  [[nodiscard]] bool Time(int64_t unixSeconds);

  // Room for n more bytes, so a large answer is not copied while it grows.
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  [[nodiscard]] const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  Writer& Open(char bracket);
  Writer& Close(char bracket);

  std::string out_;
  std::vector<bool> hasMember_;  // per open container: something was written
  bool afterKey_ = false;
};

// The certificate summary: keys in byte order, name objects with their eleven
// members in fixed order, absent lists as null. Fails only for a time that
// has no RFC 3339 form.
[[nodiscard]] Result<void> WriteCertSummary(Writer& w, const crt::CertSummary& summary);

// {"error":"<text>"}, the error body of the listing.
[[nodiscard]] std::string ErrorBody(std::string_view text);

}  // namespace vantro::api::json

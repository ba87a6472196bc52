#include <charconv>
#include <optional>

#include "http/static.h"

namespace vantro::http {
namespace {

// 1*DIGIT; no sign, no overflow.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

enum class Outcome { kRange, kDropped, kInvalid };

// One element of the byte-range-set: first-last, first- or -suffix.
Outcome ParseOne(std::string_view rangeText, uint64_t size, ByteRange& out) {
  size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return Outcome::kInvalid;
  std::string_view firstText = TrimOws(rangeText.substr(0, dash));
  std::string_view lastText = TrimOws(rangeText.substr(dash + 1));

  if (firstText.empty()) {
    std::optional<uint64_t> suffix = ParseDigits(lastText);
    if (!suffix) return Outcome::kInvalid;
    // A zero-length suffix selects nothing and cannot be satisfied.
    if (*suffix == 0) return Outcome::kDropped;
    uint64_t length = std::min(*suffix, size);
    out = {size - length, length};
    return Outcome::kRange;
  }

  std::optional<uint64_t> first = ParseDigits(firstText);
  if (!first) return Outcome::kInvalid;
  uint64_t last = size - 1;
  if (!lastText.empty()) {
    std::optional<uint64_t> parsed = ParseDigits(lastText);
    if (!parsed || *parsed < *first) return Outcome::kInvalid;
    last = std::min(*parsed, size - 1);
  }
  if (*first >= size) return Outcome::kDropped;
  out = {*first, last - *first + 1};
  return Outcome::kRange;
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             uint64_t size) {
  // Nothing to select from an empty body: send it as it is.
  if (header.empty() || size == 0) return std::vector<ByteRange>{};
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::kInvalid);
  header.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  bool dropped = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view element = TrimOws(header.substr(0, comma));
    if (!element.empty()) {
      ByteRange range;
      switch (ParseOne(element, size, range)) {
        case Outcome::kInvalid:
          return std::unexpected(RangeError::kInvalid);
        case Outcome::kDropped:
          dropped = true;
          break;
        case Outcome::kRange:
          ranges.push_back(range);
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (ranges.empty() && dropped) return std::unexpected(RangeError::kNoOverlap);

  uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    total += range.length;  // each length <= size, so this cannot wrap before the check
    if (total > size) return std::vector<ByteRange>{};
  }
  return ranges;
}

std::string_view RangeErrorText(RangeError error) {
  if (error == RangeError::kNoOverlap) return "invalid range: failed to overlap";
  return "invalid range";
}

}  // namespace vantro::http

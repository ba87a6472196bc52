#include <algorithm>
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

// The distinct ranges of the header, ascending, with every overlapping or
// touching pair joined, kept while there are at most kMaxRanges of them.
class MergedRanges {
 public:
  void Add(ByteRange range) {
    if (tooMany_) return;
    uint64_t first = range.first;
    uint64_t end = range.first + range.length;  // both <= size: cannot wrap
    // Every kept range that overlaps or touches [first, end) joins it.
    auto it = ranges_.begin();
    while (it != ranges_.end() && it->first + it->length < first) ++it;
    auto joined = it;
    while (joined != ranges_.end() && joined->first <= end) {
      first = std::min(first, joined->first);
      end = std::max(end, joined->first + joined->length);
      ++joined;
    }
    if (joined != it) joinedAny_ = true;
    it = ranges_.erase(it, joined);
    ranges_.insert(it, ByteRange{first, end - first});
    if (ranges_.size() > kMaxRanges) tooMany_ = true;
  }
  [[nodiscard]] bool joinedAny() const { return joinedAny_; }
  [[nodiscard]] bool tooMany() const { return tooMany_; }
  [[nodiscard]] std::vector<ByteRange>& ranges() { return ranges_; }

 private:
  std::vector<ByteRange> ranges_;
  bool joinedAny_ = false;
  bool tooMany_ = false;
};

}  // namespace

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             uint64_t size) {
  // Nothing to select from an empty body: send it as it is.
  if (header.empty() || size == 0) return std::vector<ByteRange>{};
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::kInvalid);
  header.remove_prefix(kUnit.size());

  // The whole header is read, so a bad element anywhere still makes it
  // invalid; what is kept of it stays within kMaxRanges + 1 entries however
  // many ranges it lists.
  std::vector<ByteRange> inOrder;
  MergedRanges merged;
  uint64_t total = 0;
  bool any = false;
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
          any = true;
          // Each length is <= size, so the sum stops growing before it can wrap.
          if (total <= size) total += range.length;
          if (inOrder.size() <= kMaxRanges) inOrder.push_back(range);
          merged.Add(range);
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!any && dropped) return std::unexpected(RangeError::kNoOverlap);

  // Asking for more than the body, or for more pieces than any client needs,
  // gains nothing over the whole body: send that.
  if (total > size || merged.tooMany()) return std::vector<ByteRange>{};
  // Ranges that overlap or touch are sent joined, in ascending order; an
  // ordinary set of separate ranges keeps the header's order.
  if (merged.joinedAny()) return std::move(merged.ranges());
  return inOrder;
}

std::string_view RangeErrorText(RangeError error) {
  if (error == RangeError::kNoOverlap) return "invalid range: failed to overlap";
  return "invalid range";
}

}  // namespace vantro::http

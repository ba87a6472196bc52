// The Range header parser on its own: header + size in, ranges or an error out.
#include <gtest/gtest.h>

#include "http/static.h"

namespace vantro::http {
namespace {

using Ranges = std::vector<ByteRange>;

// One header and body size with the expected outcome, which is either a list of ranges or an
// error.
struct Case {
  const char* name;
  std::string header;
  uint64_t size;
  Ranges want;  // empty: send the whole body
  // When this is set the loop checks only the error and never looks at want, so those rows leave
  // want empty.
  std::optional<RangeError> error = std::nullopt;
};

// "bytes=" and `count` separate one-byte ranges 0-0, 2-2, 4-4, ...
std::string Separate(int count) {
  // Starts step by two so that a free byte lies between neighbours. Adjacent ranges would be
  // joined by the parser and no longer count separately. Separate(3) gives "bytes=0-0,2-2,4-4".
  std::string header = "bytes=";
  for (int i = 0; i < count; ++i)
    header += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return header;
}

// The result expected for Separate with the same count, in header order. Each entry is a start and
// a length, not a start and an end.
Ranges SeparateRanges(int count) {
  Ranges ranges;
  for (int i = 0; i < count; ++i) ranges.push_back({static_cast<uint64_t>(2 * i), 1});
  return ranges;
}

std::string Repeated(const std::string& range, int count) {
  std::string header = "bytes=" + range;
  // Starts at 1 because the header already holds the first copy: Repeated("0-0", 3) gives
  // "bytes=0-0,0-0,0-0".
  for (int i = 1; i < count; ++i) header += "," + range;
  return header;
}

// Expected pairs are start and length, so "90-" of 100 bytes is {90, 10}. Lengths are added up
// before joining: 0-59 and 40-99 make 120, more than 100, and the whole body is sent although
// joined they would just fit. Likewise 200000 copies of 0-0 join into one byte for a size of
// 300000 but are ignored for 100000. The kMaxRanges rows with size 100 need 2 * kMaxRanges to stay
// below 100, or the last range would start past the end and be dropped.
const Case kCases[] = {
    // The three forms.
    {"first-last", "bytes=0-9", 100, {{0, 10}}},
    {"first-", "bytes=90-", 100, {{90, 10}}},
    {"-suffix", "bytes=-5", 100, {{95, 5}}},
    {"single byte", "bytes=0-0", 100, {{0, 1}}},
    {"last byte", "bytes=99-99", 100, {{99, 1}}},
    {"several in header order", "bytes=5-5,0-0", 100, {{5, 1}, {0, 1}}},
    {"white space around elements and dash", "bytes= 0 - 1 ,\t3-4 ", 100, {{0, 2}, {3, 2}}},
    {"empty list elements are skipped", "bytes=,0-1,,", 100, {{0, 2}}},
    // Clamping and dropping.
    {"last beyond the end is cut back", "bytes=90-1000", 100, {{90, 10}}},
    {"suffix longer than the body is the whole body", "bytes=-1000", 100, {{0, 100}}},
    {"first at the size is dropped", "bytes=100-,0-0", 100, {{0, 1}}},
    {"zero suffix selects nothing", "bytes=-0,1-1", 100, {{1, 1}}},
    // Ignored headers: the whole body is sent.
    {"no header", "", 100, {}},
    {"empty body ignores even a bad header", "items=0-1", 0, {}},
    {"empty body ignores a range past its end", "bytes=5-", 0, {}},
    {"lengths adding up past the size", "bytes=0-59,40-99", 100, {}},
    {"the same whole range twice", "bytes=0-,0-", 100, {}},
    {"nothing but commas", "bytes=,", 100, {}},
    // Overlapping and touching ranges are joined and then come in ascending
    // order; separate ones keep the header's order (above).
    {"the same byte twice", "bytes=0-0,0-0", 100, {{0, 1}}},
    {"overlapping", "bytes=0-9,5-14", 100, {{0, 15}}},
    {"one inside another", "bytes=10-19,12-13", 100, {{10, 10}}},
    {"touching", "bytes=0-4,5-9", 100, {{0, 10}}},
    {"touching, given backwards", "bytes=5-9,0-4", 100, {{0, 10}}},
    {"a suffix touching a range before it", "bytes=90-94,-5", 100, {{90, 10}}},
    {"a gap of one byte is not joined", "bytes=0-4,6-9", 100, {{0, 5}, {6, 4}}},
    {"joined ones sorted among separate ones",
     "bytes=50-59,20-29,25-34,0-0",
     100,
     {{0, 1}, {20, 15}, {50, 10}}},
    {"a range bridging two others", "bytes=0-9,20-29,10-19", 100, {{0, 30}}},
    // Many ranges: up to kMaxRanges separate ones are served, more are not.
    {"kMaxRanges separate ranges", Separate(kMaxRanges), 100, SeparateRanges(kMaxRanges)},
    {"one more than kMaxRanges", Separate(kMaxRanges + 1), 100, {}},
    {"many that join into few", Repeated("0-0", 200000), 300000, {{0, 1}}},
    {"many copies past the size", Repeated("0-0", 200000), 100000, {}},
    {"too many, even if a later one would cover them",
     Separate(kMaxRanges + 1) + ",0-40",
     1000,
     {}},
    {"too many, then a bad element",
     Separate(kMaxRanges + 1) + ",x",
     100,
     {},
     RangeError::kInvalid},
    {"many copies, then a bad element",
     Repeated("0-0", 1000) + ",9-0",
     2000,
     {},
     RangeError::kInvalid},
    // Unsatisfiable: every range dropped.
    {"first past the end", "bytes=200-300", 100, {}, RangeError::kNoOverlap},
    {"first at the end, open", "bytes=100-", 100, {}, RangeError::kNoOverlap},
    {"zero suffix alone", "bytes=-0", 100, {}, RangeError::kNoOverlap},
    {"all dropped", "bytes=100-,150-160", 100, {}, RangeError::kNoOverlap},
    // Malformed.
    {"other unit", "items=0-9", 100, {}, RangeError::kInvalid},
    {"unit case matters", "Bytes=0-9", 100, {}, RangeError::kInvalid},
    {"space before =", "bytes =0-9", 100, {}, RangeError::kInvalid},
    {"no dash", "bytes=5", 100, {}, RangeError::kInvalid},
    {"dash alone", "bytes=-", 100, {}, RangeError::kInvalid},
    {"last before first", "bytes=9-0", 100, {}, RangeError::kInvalid},
    {"last before first, both past the end", "bytes=500-400", 100, {}, RangeError::kInvalid},
    {"letters", "bytes=a-b", 100, {}, RangeError::kInvalid},
    {"sign", "bytes=+1-2", 100, {}, RangeError::kInvalid},
    {"negative suffix", "bytes=--5", 100, {}, RangeError::kInvalid},
    {"two dashes", "bytes=0-1-2", 100, {}, RangeError::kInvalid},
    {"overflowing number", "bytes=0-99999999999999999999999", 100, {}, RangeError::kInvalid},
    {"one bad element spoils the header", "bytes=0-1,x", 100, {}, RangeError::kInvalid},
};

// The rows also pin which rule wins. A malformed element makes the header invalid even after too
// many ranges, and "500-400" is invalid rather than dropped for lying past the end. An empty body
// comes before all of this and yields no ranges, whatever the header says.
TEST(StaticRange, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRange(c.header, c.size);
    if (c.error) {
      // ASSERT leaves the test at once, so error() is not read from a result that holds ranges.
      // The price is that the remaining rows do not run after such a failure.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Compares element by element, so the order of the ranges counts as well as their bounds.
    EXPECT_EQ(*got, c.want);
  }
}

// Both messages are compared in full, so any rewording has to be repeated here.
TEST(StaticRange, ErrorTexts) {
  EXPECT_EQ(RangeErrorText(RangeError::kInvalid), "invalid range");
  EXPECT_EQ(RangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
}

}  // namespace
}  // namespace vantro::http

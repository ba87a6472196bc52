// Calendar-year arithmetic in local time. The C library does the time-zone
// work (mktime), but only inside the range its time_t can hold: on 32-bit ARM
// that ends in 2038, while a root may be valid for thousands of years. Beyond
// that range the offset is taken from an equivalent year (same leap-ness and
// same weekday of 1 January) inside the range, where the zone's recurring
// daylight-saving rule gives the same answer.
#include <cerrno>
#include <ctime>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t m = a % b;
  return m < 0 ? m + b : m;
}

// Weekday of 1 January (0 = Thursday, as 1970-01-01 was).
int64_t Jan1Weekday(int64_t year) {
  return FloorMod(der::UnixFromCivil({year, 1, 1, 0, 0, 0}) / 86400, 7);
}

// The earliest and latest years whose every instant fits in time_t.
constexpr int64_t kMinDirectYear = sizeof(time_t) >= 8 ? -100000 : 1902;
constexpr int64_t kMaxDirectYear = sizeof(time_t) >= 8 ? 100000 : 2037;

int64_t EquivalentYear(int64_t year) {
  // 2010..2037 holds all fourteen kinds of year and no skipped leap day.
  for (int64_t y = 2010; y <= 2037; ++y) {
    if (IsLeap(y) == IsLeap(year) && Jan1Weekday(y) == Jan1Weekday(year)) return y;
  }
  return 2037;
}

// Local wall-clock time (already normalised) to Unix seconds.
int64_t LocalToUnix(der::CivilTime local) {
  const int64_t wall = der::UnixFromCivil(local);
  if (local.year < -1000000 || local.year > 1000000) {
    // So far out that no offset can bring the year back to 0..9999.
    return wall;
  }
  int64_t year = local.year;
  if (year < kMinDirectYear || year > kMaxDirectYear) year = EquivalentYear(year);
  der::CivilTime probe = local;
  probe.year = year;
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = probe.month - 1;
  tm.tm_mday = probe.day;
  tm.tm_hour = probe.hour;
  tm.tm_min = probe.minute;
  tm.tm_sec = probe.second;
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return wall;  // no zone data: treat as UTC
  const int64_t offset = static_cast<int64_t>(t) - der::UnixFromCivil(probe);
  return wall + offset;
}

}  // namespace

int64_t AddYearsLocal(int64_t unixSeconds, int64_t years) {
  time_t now = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  if (static_cast<int64_t>(now) != unixSeconds || localtime_r(&now, &tm) == nullptr) {
    return der::UnixFromCivil([&] {
      auto c = der::CivilFromUnix(unixSeconds);
      c.year += years;
      return c;
    }());
  }
  der::CivilTime local{
      tm.tm_year + 1900 + years, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  // Normalise first: 29 February of a common year is 1 March.
  local = der::CivilFromUnix(der::UnixFromCivil(local));
  return LocalToUnix(local);
}

}  // namespace vantro::crt

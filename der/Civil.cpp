// Proleptic Gregorian calendar arithmetic on 64-bit seconds (the day-count
// algorithms of H. Hinnant, "chrono-compatible low-level date algorithms"),
// so certificate times beyond 2038 work on 32-bit machines too.
#include "der/der.h"

namespace vantro::der {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero; this rounds down, so second -1 falls on day -1, not day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, so a leap day comes last and shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 719468 is the day count from 0000-03-01 to 1970-01-01, which makes the epoch day 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

CivilTime CivilFromUnix(int64_t unixSeconds) {
  const int64_t days = FloorDiv(unixSeconds, kSecondsPerDay);
  int64_t secs = unixSeconds - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes leap days out before dividing: the era's last day, doe 146096, gives 145999 / 365 = 399,
  // not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime t{};
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the March-based year, so their civil year is one higher.
  t.year = yoe + era * 400 + (t.month <= 2);
  t.hour = static_cast<int>(secs / 3600);
  secs %= 3600;
  t.minute = static_cast<int>(secs / 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

// Does no range checks; Reader::ReadTime validates the fields before calling.
int64_t UnixFromCivil(const CivilTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + int64_t{t.hour} * 3600 +
         int64_t{t.minute} * 60 + t.second;
}

}  // namespace vantro::der

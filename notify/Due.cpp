// Which notices are due: the nearest threshold an object is within, once.
#include <algorithm>

#include "notify/notify.h"

namespace vantro::notify {
namespace {

constexpr int64_t kDay = 86400;

bool Sent(const std::vector<ca::NoticeSent>& sent, std::string_view channel, const std::string& key,
          int threshold) {
  // A notice for a nearer threshold covers the farther ones: an object is
  // never told "14 days" after it was told "7 days".
  return std::any_of(sent.begin(), sent.end(), [&](const ca::NoticeSent& s) {
    return s.channel == channel && s.object == key && s.thresholdDays <= threshold;
  });
}

int64_t DaysLeft(int64_t seconds) {
  // Rounded up: a certificate made for 5 days has 5 days left, not 4.
  if (seconds <= 0) return -(-seconds / kDay);
  return (seconds + kDay - 1) / kDay;
}

}  // namespace

std::vector<Notice> DueNotices(const std::vector<Watched>& objects, int64_t now,
                               const std::vector<int>& days,
                               const std::vector<ca::NoticeSent>& sent, std::string_view channel) {
  std::vector<Notice> due;
  for (const Watched& w : objects) {
    if (w.locked) {
      if (!Sent(sent, channel, w.key, 0)) due.push_back({w, 0, 0, "locked"});
      continue;
    }
    const int64_t left = w.end - now;
    // The nearest threshold the object is within (days is descending).
    int nearest = 0;
    for (int d : days) {
      if (left <= static_cast<int64_t>(d) * kDay) nearest = d;
    }
    if (nearest == 0 || Sent(sent, channel, w.key, nearest)) continue;
    due.push_back({w, nearest, DaysLeft(left), left <= 0 ? "expired" : "expiring"});
  }
  return due;
}

}  // namespace vantro::notify

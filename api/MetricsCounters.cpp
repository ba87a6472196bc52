// The process's own metrics: requests by method and status class, counted
// where every routed request passes, and the issuance latency. Both are
// bounded: a fixed set of label values, whatever clients send.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/api.h"
#include "api/metrics.h"

namespace vantro::api {
namespace {

// Methods are the client's text: any other than these counts as "other", so
// the number of series stays fixed.
constexpr std::array<std::string_view, 5> kMethods = {"GET", "HEAD", "POST", "DELETE", "other"};
constexpr std::array<std::string_view, 5> kCodes = {"1xx", "2xx", "3xx", "4xx", "5xx"};

std::array<std::array<std::atomic<uint64_t>, kCodes.size()>, kMethods.size()> requests{};

// Upper bounds in seconds. An issuance natively takes tens of milliseconds
// (most of it the RSA key); under emulation or on a small ARM board seconds.
constexpr std::array<double, 10> kBuckets = {0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct Histogram {
  std::mutex mutex;                                 // count, sum and buckets change together
  std::array<uint64_t, kBuckets.size()> buckets{};  // not cumulative
  uint64_t count = 0;
  double sum = 0;
};
Histogram issuance;

size_t MethodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

// The shortest text that reads back as the same double.
std::string Number(double v) { return fmt::format("{}", v); }

}  // namespace

void CountRequest(std::string_view method, int status) {
  if (status < 100 || status > 599) status = 500;  // an aborted handler answers 500
  requests[MethodIndex(method)][static_cast<size_t>(status / 100 - 1)].fetch_add(
      1, std::memory_order_relaxed);
}

void ObserveIssuance(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard lock(issuance.mutex);
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++issuance.buckets[i];
      break;
    }
  }
  ++issuance.count;
  issuance.sum += seconds;
}

namespace metrics {

void AppendProcessMetrics(Text& out) {
  out.Family("vantro_http_requests_total", "counter",
             "HTTP requests answered by a route, by method and status class.");
  for (size_t m = 0; m < kMethods.size(); ++m) {
    for (size_t c = 0; c < kCodes.size(); ++c) {
      uint64_t n = requests[m][c].load(std::memory_order_relaxed);
      if (n == 0) continue;
      out.Sample("vantro_http_requests_total",
                 Text::Label("method", kMethods[m]) + "," + Text::Label("code", kCodes[c]),
                 std::to_string(n));
    }
  }

  std::lock_guard lock(issuance.mutex);
  out.Family("vantro_issuance_duration_seconds", "histogram",
             "Time to issue a certificate: root key, new key and signing.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += issuance.buckets[i];
    out.Sample("vantro_issuance_duration_seconds_bucket", Text::Label("le", Number(kBuckets[i])),
               std::to_string(cumulative));
  }
  out.Sample("vantro_issuance_duration_seconds_bucket", Text::Label("le", "+Inf"),
             std::to_string(issuance.count));
  out.Sample("vantro_issuance_duration_seconds_sum", "", Number(issuance.sum));
  out.Sample("vantro_issuance_duration_seconds_count", "", std::to_string(issuance.count));
}

}  // namespace metrics
}  // namespace vantro::api

#pragma once
// The Prometheus text exposition format (version 0.0.4) and the process's own
// counters: requests by method and status class, and the issuance latency.
#include <string>
#include <string_view>

namespace vantro::api::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format quotes it: backslash, double quote and line feed
// escaped; invalid UTF-8 octets replaced one by one with U+FFFD, because the
// format is UTF-8 and a certificate name may be any bytes.
[[nodiscard]] std::string EscapeLabelValue(std::string_view value);

// Writes metric families: each family's HELP and TYPE lines, then its samples.
class Text {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // labels: empty, or `name="value"` pairs joined by commas (see Label).
  void Sample(std::string_view name, std::string_view labels, std::string_view value);
  [[nodiscard]] static std::string Label(std::string_view name, std::string_view value);
  [[nodiscard]] const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// The request counters and the issuance histogram as they stand.
void AppendProcessMetrics(Text& out);

// vantro_notifications_total{channel,outcome}, while a notice channel is
// configured (api/NotifyMetrics.cpp).
void AppendNotificationMetrics(Text& out);

}  // namespace vantro::api::metrics

// The notices' counters in /metrics: attempts by channel and outcome, for
// the configured channels only, so a server without notices shows nothing new.
#include "api/metrics.h"
#include "notify/notify.h"

namespace vantro::api::metrics {

void AppendNotificationMetrics(Text& out) {
  const notify::Settings& s = notify::Current();
  if (!s.Webhook() && !s.Email()) return;
  out.Family("vantro_notifications_total", "counter",
             "Expiry notice attempts by channel (webhook, email) and outcome (sent, failed); "
             "a failed attempt is retried with backoff.");
  for (const notify::Count& c : notify::Counts()) {
    if ((c.channel == notify::kWebhook && !s.Webhook()) ||
        (c.channel == notify::kEmail && !s.Email())) {
      continue;
    }
    out.Sample("vantro_notifications_total",
               Text::Label("channel", c.channel) + "," + Text::Label("outcome", c.outcome),
               std::to_string(c.value));
  }
}

}  // namespace vantro::api::metrics

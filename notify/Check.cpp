// The check's thread, its retries, and what it has done (for the page and
// /metrics).
//
// A check reads what was sent, works out what is due per channel, sends it
// with up to kAttempts attempts a channel (waiting 1 s, 2 s, 4 s between
// them, on this thread only), and stores the record once, atomically. A crash
// between a send and the store's write sends that notice again after the
// restart: a second mail is better than none. A channel whose notice fails
// every attempt is left for the next check, and the rest of its notices with
// it, so a dead receiver costs one notice's attempts per check, not one per
// object.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "log/log.h"
#include "notify/internal.h"
#include "notify/notify.h"

namespace vantro::notify {
namespace {

constexpr int kAttempts = 4;
constexpr size_t kRecent = 20;  // outcomes kept for the page

struct Shared {
  std::mutex mu;  // guards what follows
  uint64_t checks = 0;
  int64_t lastCheck = 0;
  std::deque<Outcome> recent;
};
Shared& State() {
  static Shared s;
  return s;
}
Settings& Configured() {
  static Settings s;
  return s;
}

// attempts[channel][outcome]: webhook/email × sent/failed.
std::array<std::array<std::atomic<uint64_t>, 2>, 2> attempts{};
std::mutex testMu;  // one administrator's test at a time

size_t ChannelIndex(std::string_view channel) { return channel == kEmail ? 1 : 0; }

void Record(std::string_view channel, const Result<void>& r, std::string what, int attempt) {
  attempts[ChannelIndex(channel)][r ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  if (r) {
    log::Printf("notify: " + std::string(channel) + " sent: " + what);
  } else {
    log::Printf("notify: " + std::string(channel) + " failed (attempt " + std::to_string(attempt) +
                " of " + std::to_string(kAttempts) + ", " + what + "): " + r.error());
  }
  Shared& s = State();
  std::lock_guard lock(s.mu);
  s.recent.push_back({std::string(channel), r.has_value(), r ? "" : r.error(), std::move(what),
                      static_cast<int64_t>(std::time(nullptr))});
  while (s.recent.size() > kRecent) s.recent.pop_front();
}

template <class Send>
bool WithRetry(std::string_view channel, const std::string& what, Send send) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 2)));
    Result<void> r = send();
    Record(channel, r, what, attempt);
    if (r) return true;
  }
  return false;
}

std::string Summary(const std::vector<Notice>& due) {
  std::string out = Describe(due.front());
  if (due.size() > 1) out += " and " + std::to_string(due.size() - 1) + " more";
  return out;
}

void CheckOnce(const Settings& s) {
  ca::Store& store = ca::Files();
  const int64_t now = internal::Now();
  std::vector<Watched> objects = WatchedObjects(store, now);
  if (objects.empty()) return;
  auto read = store.ReadNoticesSent();
  if (!read) {
    // Without the record, sending could repeat every notice: wait for it.
    log::Printf("notify: cannot read the notices sent: " + read.error());
    return;
  }
  std::vector<ca::NoticeSent> sent = std::move(*read);
  const size_t before = sent.size();
  if (s.Webhook()) {
    for (const Notice& n : DueNotices(objects, now, s.days, sent, kWebhook)) {
      const HttpMessage m = WebhookMessage(s, n);
      if (!WithRetry(kWebhook, Describe(n), [&] { return PostWebhook(m, store); })) break;
      sent.push_back({n.object.key, n.thresholdDays, std::string(kWebhook), now});
    }
  }
  if (s.Email()) {
    const std::vector<Notice> due = DueNotices(objects, now, s.days, sent, kEmail);
    if (!due.empty()) {
      const std::string message = EmailMessage(s, due, now);
      if (WithRetry(kEmail, Summary(due), [&] { return SendEmail(s, message, store); })) {
        for (const Notice& n : due) {
          sent.push_back({n.object.key, n.thresholdDays, std::string(kEmail), now});
        }
      }
    }
  }
  // Objects that are gone (renewed, re-signed, deleted) need no record: the
  // file stays as small as what is watched.
  std::set<std::string> keys;
  for (const Watched& w : objects) keys.insert(w.key);
  const size_t pruned =
      std::erase_if(sent, [&](const ca::NoticeSent& n) { return !keys.contains(n.object); });
  if (sent.size() == before && pruned == 0) return;
  if (auto w = store.WriteNoticesSent(sent); !w) {
    log::Printf("notify: cannot record the notices sent: " + w.error());
  }
}

void Loop(Settings s) {
  for (;;) {
    CheckOnce(s);
    {
      Shared& st = State();
      std::lock_guard lock(st.mu);
      ++st.checks;
      st.lastCheck = static_cast<int64_t>(std::time(nullptr));
    }
    std::this_thread::sleep_for(s.interval);
  }
}

std::string Channels(const Settings& s) {
  std::string out;
  if (s.Webhook()) {
    out +=
        "webhook (" + std::string(FormatName(s.webhookFormat)) + ") " + RedactedUrl(s.webhookUrl);
  }
  if (s.Email()) out += std::string(out.empty() ? "" : ", ") + "e-mail " + RedactedUrl(s.smtpUrl);
  return out;
}

}  // namespace

void Start() {
  auto settings = ReadSettings();
  if (!settings) log::Fatal(settings.error());
  (void)internal::ProcessStart();
  Configured() = *settings;
  if (!settings->Webhook() && !settings->Email()) return;
  // Before any other thread uses libcurl: its global set-up is not
  // thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string days;
  for (int d : settings->days) days += (days.empty() ? "" : ",") + std::to_string(d);
  log::Printf("notify: checking every " + std::to_string(settings->interval.count()) +
              " s for ends within " + days + " days; notices to " + Channels(*settings));
  std::thread(Loop, *settings).detach();
}

const Settings& Current() { return Configured(); }

Result<std::vector<Outcome>> SendTest() {
  const Settings& s = Current();
  if (!s.Webhook() && !s.Email()) {
    return Fail("no notification channel is configured (NOTIFY_WEBHOOK_URL, NOTIFY_SMTP_URL)",
                ErrorKind::kInvalidInput);
  }
  std::unique_lock lock(testMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return Fail("a test notice is being sent; try again", ErrorKind::kUnavailable);
  }
  ca::Store& store = ca::Files();
  Notice test{Watched{.kind = "test", .subject = "Vantro"}, 0, 0, "test"};
  // The channels at once, so the administrator waits for the slower one
  // only (one attempt each, bounded by kAttemptTimeoutSeconds).
  std::optional<Result<void>> webhook, email;
  std::thread mail;
  if (s.Email()) {
    mail =
        std::thread([&] { email = SendEmail(s, EmailMessage(s, {test}, internal::Now()), store); });
  }
  if (s.Webhook()) webhook = PostWebhook(WebhookMessage(s, test), store);
  if (mail.joinable()) mail.join();
  std::vector<Outcome> out;
  for (auto [channel, r] : {std::pair{kWebhook, &webhook}, std::pair{kEmail, &email}}) {
    if (!*r) continue;
    Record(channel, **r, "test", 1);
    out.push_back({std::string(channel), (*r)->has_value(), **r ? "" : (*r)->error(), "test",
                   static_cast<int64_t>(std::time(nullptr))});
  }
  return out;
}

Status CurrentStatus() {
  Shared& s = State();
  std::lock_guard lock(s.mu);
  return Status{s.checks, s.lastCheck, {s.recent.begin(), s.recent.end()}};
}

std::vector<Count> Counts() {
  std::vector<Count> out;
  for (std::string_view channel : {kWebhook, kEmail}) {
    for (size_t o = 0; o < 2; ++o) {
      out.push_back({channel, o == 0 ? "sent" : "failed",
                     attempts[ChannelIndex(channel)][o].load(std::memory_order_relaxed)});
    }
  }
  return out;
}

}  // namespace vantro::notify

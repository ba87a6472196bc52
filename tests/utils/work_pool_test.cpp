// The bounded work pool: jobs run on workers and hand back their result and
// their exceptions; once every worker is busy and the queue is full, the next
// job is refused at once (kUnavailable) instead of waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "utils/workpool.h"

namespace vantro::utils {
namespace {

TEST(WorkPool, RunsJobsAndHandsBackResultsAndExceptions) {
  auto ok = RunOnPool([]() -> Result<int> { return 42; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
  auto where = RunOnPool([]() -> Result<std::thread::id> { return std::this_thread::get_id(); });
  EXPECT_NE(where.value(), std::this_thread::get_id());
  EXPECT_THROW((void)RunOnPool([]() -> Result<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

// Waiting for a worker from a worker could wait forever once every worker
// does it; such a job runs its inner part in place.
TEST(WorkPool, JobAskingThePoolAgainRunsItInPlace) {
  auto ids = RunOnPool([]() -> Result<std::pair<std::thread::id, std::thread::id>> {
    auto inner = RunOnPool([]() -> Result<std::thread::id> { return std::this_thread::get_id(); });
    if (!inner) return Fail(inner.error());
    return std::pair{std::this_thread::get_id(), *inner};
  });
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(ids->first, ids->second);
  EXPECT_NE(ids->first, std::this_thread::get_id());
}

TEST(WorkPool, FullQueueIsRefusedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  const size_t workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 64);
  auto block = [&]() -> Result<void> {
    ++running;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return {};
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) threads.emplace_back([&] { (void)RunOnPool(block); });
  while (running.load() < static_cast<int>(workers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every worker is busy: each further job waits in the queue (its caller
  // does not return) until the queue is full; the next one is refused at once.
  struct Probe {
    std::atomic<bool> answered{false};
    std::optional<Error> refusal;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Probe>> probes;
  std::optional<Error> refusal;
  size_t queued = 0;
  for (size_t i = 0; i <= kPoolQueue && !refusal; ++i) {
    auto probe = std::make_unique<Probe>();
    Probe& p = *probe;
    p.thread = std::thread([&p] {
      auto r = RunOnPool([]() -> Result<int> { return 1; });
      if (!r) p.refusal = r.error();
      p.answered = true;
    });
    for (int t = 0; t < 10 && !p.answered; ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (p.answered) refusal = p.refusal;
    probes.push_back(std::move(probe));
  }
  // A slow refusal shows by now; the rest are queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& p : probes) {
    if (!p->answered) ++queued;
    if (p->answered && !refusal) refusal = p->refusal;
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (auto& p : probes) {
    if (p->thread.joinable()) p->thread.join();
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(queued, kPoolQueue);
  EXPECT_EQ(refusal->kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(refusal->text(), "server busy, try again later");
  EXPECT_EQ(RunOnPool([]() -> Result<int> { return 7; }).value_or(0), 7);
}

}  // namespace
}  // namespace vantro::utils

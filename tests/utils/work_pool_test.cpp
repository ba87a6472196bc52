// The bounded work pool: jobs run on workers and hand back their result and
// their exceptions; once every worker is busy and the queue is full, the next
// job is refused at once (kUnavailable) instead of waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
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

TEST(WorkPool, FullQueueIsRefusedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  const size_t workers = std::max(1u, std::thread::hardware_concurrency());
  const size_t blockers = std::min<size_t>(workers, 64) + kPoolQueue;
  std::vector<std::thread> threads;
  std::atomic<int> refusedEarly{0};
  for (size_t i = 0; i < blockers; ++i) {
    threads.emplace_back([&] {
      auto r = RunOnPool([&]() -> Result<void> {
        ++running;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return {};
      });
      if (!r) ++refusedEarly;
    });
  }
  // Wait until every worker holds a job; the rest fill the queue.
  while (running.load() < static_cast<int>(std::min<size_t>(workers, 64))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto refused = RunOnPool([]() -> Result<int> { return 1; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(refused.error().text(), "server busy, try again later");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(refusedEarly.load(), 0);
  EXPECT_EQ(RunOnPool([]() -> Result<int> { return 7; }).value_or(0), 7);
}

}  // namespace
}  // namespace vantro::utils

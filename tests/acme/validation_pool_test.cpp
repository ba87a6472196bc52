// The validation pool's bounds: the running jobs, the waiting ones and each
// owner's share, with jobs that block until the test lets them go.
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

// Jobs that count their start and wait for the gate to open.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0, finished = 0;

  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      ++finished;
      cv.notify_all();
    };
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void WaitFinished(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(AcmeValidationPool, BoundsRunningWaitingAndEachOwnersShare) {
  Gate gate;
  // 2 workers, 3 waiting at most, 4 per owner.
  ValidationPool pool(2, 3, 4);
  ASSERT_TRUE(pool.Submit("a", gate.Job()));
  ASSERT_TRUE(pool.Submit("a", gate.Job()));
  gate.WaitStarted(2);  // both workers busy, the queue empty
  EXPECT_TRUE(pool.Submit("a", gate.Job()));
  EXPECT_TRUE(pool.Submit("a", gate.Job()));
  EXPECT_FALSE(pool.Submit("a", gate.Job())) << "a's fifth, beyond its share";
  EXPECT_TRUE(pool.Submit("b", gate.Job()));
  EXPECT_FALSE(pool.Submit("c", gate.Job())) << "the queue is full";

  gate.Open();
  gate.WaitFinished(5);
  // Everything ran and every share is given back (just after each job ends).
  int accepted = 0;
  for (int tries = 0; accepted < 4 && tries < 2000; ++tries) {
    if (pool.Submit("a", gate.Job())) {
      ++accepted;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(accepted, 4);
  gate.WaitFinished(5 + accepted);
}

TEST(AcmeValidationPool, AThrowingJobLeavesTheWorkerAndRunsWhatIsQueued) {
  Gate gate;
  gate.Open();
  {
    ValidationPool pool(1, 8, 8);
    EXPECT_TRUE(pool.Submit("a", [] { throw std::runtime_error("lost peer"); }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit("a", gate.Job()));
  }  // the destructor runs what is queued before it joins
  EXPECT_EQ(gate.finished, 3);
}

}  // namespace
}  // namespace vantro::acme::internal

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

// Five accounts whose peers never answer each take their whole share; a
// sixth still gets its own. Once many accounts hold jobs the share shrinks:
// an account at the smaller share is refused while a newcomer is not.
TEST(AcmeValidationPool, EachOwnerGetsAFairShareAndNoMore) {
  Gate gate;
  {
    // 1 worker + 47 waiting = 48 places, at most 8 an owner.
    ValidationPool pool(1, 47, 8);
    ASSERT_TRUE(pool.Submit("a", gate.Job()));
    gate.WaitStarted(1);  // the worker holds one, 47 may wait
    for (const char* owner : {"a", "b", "c", "d", "e"}) {
      SCOPED_TRACE(owner);
      for (int i = owner[0] == 'a' ? 1 : 0; i < 8; ++i) EXPECT_TRUE(pool.Submit(owner, gate.Job()));
      EXPECT_FALSE(pool.Submit(owner, gate.Job())) << "beyond its share";
    }
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(pool.Submit("sixth", gate.Job())) << i;
    EXPECT_FALSE(pool.Submit("sixth", gate.Job()));
    gate.Open();
  }
  EXPECT_EQ(gate.finished, 48);

  Gate second;
  {
    ValidationPool pool(1, 47, 8);
    // Eight owners hold one job each: a share is now 48 / 8 = 6.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Submit("o" + std::to_string(i), second.Job()));
    second.WaitStarted(1);
    for (int i = 1; i < 6; ++i) EXPECT_TRUE(pool.Submit("o0", second.Job())) << i;
    EXPECT_FALSE(pool.Submit("o0", second.Job())) << "o0 holds its share of 6";
    EXPECT_TRUE(pool.Submit("newcomer", second.Job())) << "others are not refused";
    EXPECT_TRUE(pool.Submit("o1", second.Job()));
    second.Open();
  }
  EXPECT_EQ(second.finished, 15);
}

// Owners are served in turn: b's one job runs after a's running one and the
// next of a's, not after all of a's.
TEST(AcmeValidationPool, OwnersTakeTurns) {
  std::mutex mu;
  std::vector<std::string> ran;
  Gate gate;
  auto job = [&](const std::string& name, bool wait) -> std::function<void()> {
    return [&, name, wait, inner = gate.Job()] {
      {
        std::lock_guard lock(mu);
        ran.push_back(name);
      }
      if (wait) inner();
    };
  };
  {
    ValidationPool pool(1, 16, 8);
    ASSERT_TRUE(pool.Submit("a", job("a1", true)));
    gate.WaitStarted(1);  // the only worker is busy with a1
    for (const char* n : {"a2", "a3", "a4"}) ASSERT_TRUE(pool.Submit("a", job(n, false)));
    ASSERT_TRUE(pool.Submit("b", job("b1", false)));
    ASSERT_TRUE(pool.Submit("c", job("c1", false)));
    gate.Open();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "a4"}));
}

}  // namespace
}  // namespace vantro::acme::internal

#include "utils/workpool.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "config/config.h"

namespace vantro::utils {
namespace {

// Workers' stacks are reserved, not used: pages are touched only as deep as
// a job goes. Deep enough for Boost.JSON's recursive descent over the 12,000
// levels a request body may nest (about 100-400 bytes a level; several times
// that in the unoptimised sanitizer builds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStack = 64u << 20;
#else
constexpr size_t kWorkerStack = 8u << 20;
#endif

// The test settings VANTRO_TEST_POOL_WORKERS and VANTRO_TEST_POOL_QUEUE
// shrink the pool and its queue (never grow them), so that a test fills them
// with a few requests (checked at start, see config/config.h).
size_t TestSetting(const std::optional<size_t>& setting, size_t fallback) {
  return setting ? std::min(*setting, fallback) : fallback;
}

// Set on the pool's own workers: a job that asks for the pool again runs its
// part in place, since waiting for a worker from a worker could wait forever.
thread_local bool onWorker = false;

struct Job {
  const std::function<void()>* fn;
  std::exception_ptr error;
  bool done = false;
};

class Pool {
 public:
  bool Run(const std::function<void()>& fn) {
    if (onWorker) {
      fn();
      return true;
    }
    Job job{&fn, nullptr};
    std::unique_lock lock(mu_);
    if (queue_.size() >= QueueLimit()) return false;
    queue_.push_back(&job);
    if (idle_ < queue_.size() && workers_ < Size()) {
      if (Start()) ++workers_;
    }
    if (workers_ == 0) {
      // No worker could be made: run here rather than wait forever.
      queue_.pop_back();
      lock.unlock();
      fn();
      return true;
    }
    wake_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    if (job.error) std::rethrow_exception(job.error);
    return true;
  }

 private:
  static size_t Size() {
    static const size_t n =
        TestSetting(config::Current().test.poolWorkers,
                    std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64));
    return n;
  }

  static size_t QueueLimit() {
    static const size_t n = TestSetting(config::Current().test.poolQueue, kPoolQueue);
    return n;
  }

  bool Start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kWorkerStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          static_cast<Pool*>(self)->Work();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  void Work() {
    onWorker = true;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*job->fn)();
      } catch (...) {  // handed back to the waiting caller
        job->error = std::current_exception();
      }
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
};

// Never destroyed: workers live until the process ends.
Pool& pool = *new Pool;

}  // namespace

bool RunOnPoolWorker(const std::function<void()>& job) { return pool.Run(job); }

}  // namespace vantro::utils

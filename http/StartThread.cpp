#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "http/engine.h"

namespace vantro::http::engine {
namespace {

// Small stacks keep thousands of connection threads within a 32-bit address
// space; handlers keep their big buffers on the heap.
constexpr size_t kStackSize = 256 * 1024;
// Threads that finished their task wait for the next one instead of exiting,
// up to this many and for this long, so a stream or connection does not pay
// for a new thread, and a burst's threads are gone once it is over.
constexpr size_t kMaxParked = 64;
constexpr auto kParkedFor = std::chrono::seconds(2);

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> task;
};

// Never destroyed: detached workers may still park while the process runs
// its exit handlers, and must not find the list already gone.
struct Parked {
  std::mutex mu;
  std::vector<Worker*> workers;
};
Parked& parked = *new Parked;

// Offers the worker for reuse; false when enough threads are parked already.
bool Park(Worker* w) {
  std::lock_guard lock(parked.mu);
  if (parked.workers.size() >= kMaxParked) return false;
  parked.workers.push_back(w);
  return true;
}

// Takes a parked worker off the list; false when StartThread took it first
// (its task is on the way).
bool Unpark(Worker* w) {
  std::lock_guard lock(parked.mu);
  auto it = std::find(parked.workers.begin(), parked.workers.end(), w);
  if (it == parked.workers.end()) return false;
  parked.workers.erase(it);
  return true;
}

void* WorkerMain(void* arg) {
  std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
  bool first = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(w->mu);
      auto hasTask = [&] { return static_cast<bool>(w->task); };
      if (!first && !w->cv.wait_for(lock, kParkedFor, hasTask)) {
        lock.unlock();
        if (Unpark(w.get())) return nullptr;
        lock.lock();
      }
      w->cv.wait(lock, hasTask);
      first = false;
      task = std::move(w->task);
      w->task = nullptr;
    }
    task();
    task = nullptr;  // release what the task captured before parking
    if (!Park(w.get())) return nullptr;
  }
}

}  // namespace

bool StartThread(std::function<void()> fn) {
  {
    std::unique_lock lock(parked.mu);
    if (!parked.workers.empty()) {
      Worker* w = parked.workers.back();
      parked.workers.pop_back();
      lock.unlock();
      std::lock_guard wl(w->mu);
      w->task = std::move(fn);
      w->cv.notify_one();
      return true;
    }
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* w = new Worker;
  w->task = std::move(fn);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &WorkerMain, w);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete w;
    return false;
  }
  return true;
}

}  // namespace vantro::http::engine

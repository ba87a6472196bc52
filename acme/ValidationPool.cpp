// Challenge validations run off the request on a few workers of their own: a
// validation mostly waits on the network (a connection to the client's
// machine, a DNS answer, up to the validation deadline), not on the CPU, so
// it must neither hold a connection's thread nor take a worker of the key
// generation pool. The queue is bounded, and so is each account's share of
// it, so one client can neither grow it nor keep every worker busy.
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "acme/internal.h"

namespace vantro::acme::internal {

struct ValidationPool::Impl {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::function<void()>>> queue;
  std::map<std::string, size_t, std::less<>> perOwner;  // queued or running
  std::vector<std::thread> threads;
  size_t workers, maxQueued, maxPerOwner;
  bool stopping = false;

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and nothing left to run
      auto [owner, job] = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {  // a job records its own outcome; nothing may end the worker
      }
      lock.lock();
      if (auto it = perOwner.find(owner); it != perOwner.end() && --it->second == 0) {
        perOwner.erase(it);
      }
    }
  }
};

ValidationPool::ValidationPool(size_t workers, size_t maxQueued, size_t maxPerOwner)
    : impl_(std::make_unique<Impl>()) {
  impl_->workers = workers;
  impl_->maxQueued = maxQueued;
  impl_->maxPerOwner = maxPerOwner;
}

ValidationPool::~ValidationPool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

bool ValidationPool::Submit(const std::string& owner, std::function<void()> job) {
  Impl& p = *impl_;
  std::lock_guard lock(p.mu);
  if (p.stopping || p.queue.size() >= p.maxQueued) return false;
  auto mine = p.perOwner.find(owner);
  if (mine != p.perOwner.end() && mine->second >= p.maxPerOwner) return false;
  // Workers start on first use, so a server without ACME has none.
  if (p.threads.size() < p.workers) {
    try {
      p.threads.emplace_back([&p] { p.Work(); });
    } catch (const std::system_error&) {
      if (p.threads.empty()) return false;  // no worker could run it
    }
  }
  p.queue.emplace_back(owner, std::move(job));
  ++p.perOwner[owner];
  p.wake.notify_one();
  return true;
}

ValidationPool& Validations() {
  // Never destroyed: a validation may still be running while the process
  // runs its exit handlers.
  static ValidationPool& pool =
      *new ValidationPool(kValidationWorkers, kValidationQueue, kValidationsPerAccount);
  return pool;
}

}  // namespace vantro::acme::internal

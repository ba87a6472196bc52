// Challenge validations run off the request on a few workers of their own: a
// validation mostly waits on the network (a connection to the client's
// machine, a DNS answer, up to the validation deadline), not on the CPU, so
// it must neither hold a connection's thread nor take a worker of the key
// generation pool.
//
// The queue is bounded, and each owner (an account) holds at most a fair
// share of it: (workers + queue) divided by the owners holding any job,
// between 1 and maxPerOwner. An owner at its share is refused, others are
// not: five accounts whose peers never answer hold 5 × 8 of 132 places and
// leave the rest to a sixth. Workers take the owners in turn, one job each,
// so a sixth account's job waits behind at most one job of every other owner,
// not behind all of theirs.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "acme/internal.h"

namespace vantro::acme::internal {

struct ValidationPool::Impl {
  struct Owner {
    std::deque<std::function<void()>> waiting;
    size_t running = 0;
  };
  std::mutex mu;
  std::condition_variable wake;
  std::map<std::string, Owner, std::less<>> owners;  // those with a job waiting or running
  std::deque<std::string> turns;                     // owners with a job waiting, in turn
  size_t waiting = 0;
  std::vector<std::thread> threads;
  size_t workers, maxQueued, maxPerOwner;
  bool stopping = false;

  // The share of each owner while `holders` owners hold jobs.
  size_t Share(size_t holders) const {
    return std::clamp((workers + maxQueued) / std::max<size_t>(holders, 1), size_t{1}, maxPerOwner);
  }

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !turns.empty(); });
      if (turns.empty()) return;  // stopping, and nothing left to run
      std::string name = std::move(turns.front());
      turns.pop_front();
      Owner& owner = owners[name];
      std::function<void()> job = std::move(owner.waiting.front());
      owner.waiting.pop_front();
      --waiting;
      ++owner.running;
      if (!owner.waiting.empty()) turns.push_back(name);  // its next job after the others'
      lock.unlock();
      try {
        job();
      } catch (...) {  // a job records its own outcome; nothing may end the worker
      }
      job = nullptr;  // what the job holds goes before the share is given back
      lock.lock();
      auto it = owners.find(name);
      if (--it->second.running == 0 && it->second.waiting.empty()) owners.erase(it);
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
  if (p.stopping || p.waiting >= p.maxQueued) return false;
  auto mine = p.owners.find(owner);
  const size_t holders = p.owners.size() + (mine == p.owners.end() ? 1 : 0);
  const size_t held =
      mine == p.owners.end() ? 0 : mine->second.waiting.size() + mine->second.running;
  if (held >= p.Share(holders)) return false;
  // Workers start on first use, so a server without ACME has none.
  if (p.threads.size() < p.workers) {
    try {
      p.threads.emplace_back([&p] { p.Work(); });
    } catch (const std::system_error&) {
      if (p.threads.empty()) return false;  // no worker could run it
    }
  }
  Impl::Owner& o = mine == p.owners.end() ? p.owners[owner] : mine->second;
  if (o.waiting.empty()) p.turns.push_back(owner);
  o.waiting.push_back(std::move(job));
  ++p.waiting;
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

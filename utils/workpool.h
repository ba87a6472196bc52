#pragma once
// The bounded pool for work that is expensive (key generation, root-key
// decryption) or needs a deep stack (decoding a deeply nested body): as many
// workers as cores, a queue of limited length, and a refusal when it is full,
// so a flood of such requests is queued or refused instead of multiplied into
// threads and memory. Callers wait for their job; workers start on first use.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/result.h"

namespace vantro::utils {

// Jobs waiting for a worker, at most.
constexpr size_t kPoolQueue = 64;
// The text of the refusal when the queue is full.
inline constexpr const char* kPoolBusy = "server busy, try again later";

// Runs job on a pool worker and waits until it has run; false, without
// running it, when the queue is full. An exception the job throws is thrown
// here. Called from a job, it runs the job in place.
[[nodiscard]] bool RunOnPoolWorker(const std::function<void()>& job);

// fn() on the pool; a failure of kind kUnavailable when the queue is full.
template <class F>
auto RunOnPool(F&& fn) -> std::invoke_result_t<F&> {
  std::optional<std::invoke_result_t<F&>> out;
  if (!RunOnPoolWorker([&] { out.emplace(fn()); })) {
    return Fail(kPoolBusy, ErrorKind::kUnavailable);
  }
  return std::move(*out);
}

}  // namespace vantro::utils

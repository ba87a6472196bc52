#include <pthread.h>

#include <memory>

#include "http/engine.h"

namespace vantro::http::engine {
namespace {

// Small stacks keep thousands of connection threads within a 32-bit address
// space; handlers keep their big buffers on the heap.
constexpr size_t kStackSize = 256 * 1024;

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

bool StartThread(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &Trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return false;
  }
  return true;
}

}  // namespace vantro::http::engine

// Work shared out over several threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/error.h"

namespace norv {

// The first error that any of several threads reports; later ones are dropped. Safe from any
// thread.
class FirstError {
 public:
  // Keeps `err` if it is a failure and the first one; returns whether it was kept.
  bool record(const Error& err);
  // True once a failure has been kept (a cheap check for workers deciding whether to go on).
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The first failure, or success. Call once every thread that reports has ended.
  Error take();

 private:
  std::mutex mu_;
  Error first_;
  std::atomic<bool> failed_{false};
};

// The number of threads to use for work that keeps `wanted` of them busy (0: one per core), at
// least 1 and at most `limit`.
unsigned threadCount(unsigned wanted, size_t limit);

// Runs `body` on `count` threads at once, the calling thread among them, and returns once all
// have ended. When the host cannot start as many threads, fewer run `body` (at least the caller):
// work shared out with an atomic counter still gets done, only slower.
void runOnThreads(unsigned count, const std::function<void()>& body);

}  // namespace norv

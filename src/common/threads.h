// Work shared out over several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// The cores that this process may run on (the machine's, unless its affinity allows fewer), at
// least 1.
unsigned coreCount();

// The number of threads to use for work that keeps `wanted` of them busy (0: one per core), at
// least 1 and at most `limit`.
unsigned threadCount(unsigned wanted, size_t limit);

// The one way this program starts threads for a share of some work: `count` threads, each
// running `body` once, joined together (at the latest when the WorkerThreads goes). A host that
// cannot start as many starts fewer, possibly none; the caller decides what then (runOnThreads
// does the work itself). Methods are for the thread that owns it.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts up to `count` more threads running `body`; returns how many started.
  unsigned start(unsigned count, const std::function<void()>& body);
  // Waits for every thread started to end.
  void join();

 private:
  std::vector<std::thread> threads_;
};

// Runs `body` on `count` threads at once, the calling thread among them, and returns once all
// have ended. When the host cannot start as many threads, fewer run `body` (at least the caller):
// work shared out with an atomic counter still gets done, only slower.
void runOnThreads(unsigned count, const std::function<void()>& body);

// Runs `body` on `count` threads at once while the calling thread calls `report` every `every`
// (not at all when they end sooner), and returns once all have ended. When the host cannot start
// a thread, the calling thread runs `body` itself, without reports.
void runOnThreadsReporting(unsigned count, const std::function<void()>& body, std::chrono::milliseconds every,
                           const std::function<void()>& report);

}  // namespace norv

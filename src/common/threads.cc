#include "common/threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace norv {

bool FirstError::record(const Error& err) {
  if (err.ok()) return false;
  std::lock_guard lock(mu_);
  if (!first_.ok()) return false;
  first_ = err;
  // Release order pairs with the acquire load in failed(): a thread that sees true also sees what
  // was written before the store.
  failed_.store(true, std::memory_order_release);
  return true;
}

Error FirstError::take() {
  std::lock_guard lock(mu_);
  return first_;
}

unsigned threadCount(unsigned wanted, size_t limit) {
  const unsigned cores = coreCount();
  const size_t count = std::min<size_t>(wanted != 0 ? wanted : cores, limit);
  // A limit of 0 would leave no thread at all, hence the 1; wanted 8 with limit 3 gives 3.
  return static_cast<unsigned>(std::max<size_t>(count, 1));
}

WorkerThreads::~WorkerThreads() { join(); }

unsigned WorkerThreads::start(unsigned count, const std::function<void()>& body) {
  unsigned started = 0;
  for (; started < count; ++started) {
    try {
      threads_.emplace_back(body);
    } catch (const std::system_error&) {
      break;
    }
  }
  return started;
}

void WorkerThreads::join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void runOnThreads(unsigned count, const std::function<void()>& body) {
  WorkerThreads others;
  if (count > 1) others.start(count - 1, body);
  body();
  others.join();
}

void runOnThreadsReporting(unsigned count, const std::function<void()>& body, std::chrono::milliseconds every,
                           const std::function<void()>& report) {
  std::mutex mu;
  std::condition_variable ended;
  unsigned running = 0;
  WorkerThreads threads;
  {
    // Held while they start, so that none of them counts itself out before it is counted in.
    std::lock_guard lock(mu);
    running = threads.start(count, [&] {
      body();
      std::lock_guard done(mu);
      if (--running == 0) ended.notify_all();
    });
  }
  if (running == 0) {
    body();
    return;
  }
  std::unique_lock lock(mu);
  while (!ended.wait_for(lock, every, [&] { return running == 0; })) {
    // Unlocked during the report, so that a thread can count itself out meanwhile; the condition
    // is tested again before the next wait.
    lock.unlock();
    report();
    lock.lock();
  }
  lock.unlock();
  threads.join();
}

}  // namespace norv

// The parallel chunk prefetch: one feeder, `parallel` workers on a bounded queue, one reporter.
#include "transfer/prefetch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/console_out.h"
#include "common/threads.h"

namespace norv {

namespace {

// A queue with room for `capacity` digests; push waits for room, pop waits for a digest or the
// end of the queue.
class JobQueue {
 public:
  explicit JobQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  void push(const std::string& h) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return jobs_.size() < capacity_; });
    jobs_.push_back(h);
    notEmpty_.notify_one();
  }

  // No more pushes; workers end once the queue is empty.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  // False when the queue is closed and empty.
  bool pop(std::string* h) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return false;
    *h = std::move(jobs_.front());
    jobs_.pop_front();
    notFull_.notify_one();
    return true;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<std::string> jobs_;
  bool closed_ = false;
};

void printProgress(int64_t done, int64_t total) {
  printText("Downloading chunks: " + std::to_string(done) + "/" + std::to_string(total) + "\n");
}

}  // namespace

Error prefetchChunks(const std::unordered_set<std::string>& need, const ChunkDownloader& download,
                     const PrefetchOptions& options) {
  const auto total = static_cast<int64_t>(need.size());
  std::atomic<int64_t> doneCnt{0};

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopProg = false;
  std::thread reporter([&] {
    if (total <= 0) return;
    printProgress(0, total);
    const auto tick = std::max(options.tick, Millis(1));
    auto next = std::chrono::steady_clock::now() + tick;
    std::unique_lock lock(stopMu);
    for (;;) {
      const bool stopped = stopCv.wait_until(lock, next, [&] { return stopProg; });
      lock.unlock();
      printProgress(doneCnt.load(), total);
      if (stopped) return;
      const auto now = std::chrono::steady_clock::now();
      next += tick;
      if (next <= now) next = now + tick;  // like a ticker, missed ticks are dropped
      lock.lock();
    }
  });

  JobQueue jobs(options.queueCapacity);
  FirstError dlErr;

  const int workers = std::max(options.parallel, 1);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      std::string h;
      while (jobs.pop(&h)) {
        if (dlErr.failed()) continue;  // after a failure, jobs are dropped
        if (Error err = download(h)) {
          dlErr.record(err);
          continue;
        }
        doneCnt.fetch_add(1);
      }
    });
  }

  for (const std::string& h : need) jobs.push(h);
  jobs.close();
  for (std::thread& t : pool) t.join();

  {
    std::lock_guard lock(stopMu);
    stopProg = true;
  }
  stopCv.notify_all();
  // Waiting for the reporter keeps its last line ahead of whatever the caller prints next.
  reporter.join();
  return dlErr.take();
}

}  // namespace norv

// The parallel chunk prefetch: one feeder, `parallel` workers on one queue, one reporter.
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

void printProgress(int64_t done, int64_t total) {
  printText("Downloading chunks: " + std::to_string(done) + "/" + std::to_string(total) + "\n");
}

}  // namespace

// A queue of digests; pop waits for a digest or the end of the queue.
class ChunkPrefetch::Jobs {
 public:
  void push(const std::string& h) {
    std::lock_guard lock(mu_);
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
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::deque<std::string> jobs_;
  bool closed_ = false;
};

ChunkPrefetch::ChunkPrefetch(ChunkDownloader download, const PrefetchOptions& options,
                             std::function<void(const std::string&)> onArrived)
    : download_(std::move(download)),
      onArrived_(std::move(onArrived)),
      tick_(std::max(options.tick, Millis(1))),
      jobs_(std::make_unique<Jobs>()) {
  const auto workers = static_cast<unsigned>(std::max(options.parallel, 1));
  inline_ = workers_.start(workers, [this] { work(); }) == 0;
}

ChunkPrefetch::~ChunkPrefetch() {
  dropping_.store(true);
  stopWorkers();
  stopReporter();
}

void ChunkPrefetch::work() {
  std::string h;
  while (jobs_->pop(&h)) fetch(h);
}

void ChunkPrefetch::fetch(const std::string& hash) {
  if (error_.failed() || dropping_.load()) return;  // after a failure, jobs are dropped
  if (Error err = download_(hash)) {
    error_.record(err);
    return;
  }
  done_.fetch_add(1);
  if (onArrived_) onArrived_(hash);
}

void ChunkPrefetch::add(const std::string& hash) {
  if (inline_) {
    fetch(hash);
  } else {
    jobs_->push(hash);
  }
}

void ChunkPrefetch::showProgress(int64_t total) {
  if (total <= 0 || reporter_.joinable()) return;
  printProgress(done_.load(), total);
  reporter_ = std::thread([this, total] {
    auto next = std::chrono::steady_clock::now() + tick_;
    std::unique_lock lock(reporterMu_);
    for (;;) {
      const bool stopped = reporterCv_.wait_until(lock, next, [&] { return reporterStop_; });
      lock.unlock();
      printProgress(done_.load(), total);
      if (stopped) return;
      const auto now = std::chrono::steady_clock::now();
      next += tick_;
      if (next <= now) next = now + tick_;  // like a ticker, missed ticks are dropped
      lock.lock();
    }
  });
}

void ChunkPrefetch::stopWorkers() {
  jobs_->close();
  workers_.join();
}

void ChunkPrefetch::stopReporter() {
  if (!reporter_.joinable()) return;
  {
    std::lock_guard lock(reporterMu_);
    reporterStop_ = true;
  }
  reporterCv_.notify_all();
  reporter_.join();
}

Error ChunkPrefetch::finish() {
  stopWorkers();
  // Waiting for the reporter keeps its last line ahead of whatever the caller prints next.
  stopReporter();
  return error_.take();
}

Error prefetchChunks(const std::unordered_set<std::string>& need, const ChunkDownloader& download,
                     const PrefetchOptions& options) {
  ChunkPrefetch prefetch(download, options);
  prefetch.showProgress(static_cast<int64_t>(need.size()));
  for (const std::string& h : need) prefetch.add(h);
  return prefetch.finish();
}

}  // namespace norv

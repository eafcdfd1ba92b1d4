// Fetching a set of chunks with parallel workers and a progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/threads.h"
#include "release/chunk_cache.h"

namespace norv {

struct PrefetchOptions {
  int parallel = 6;                      // worker threads, at least 1
  std::chrono::milliseconds tick{1000};  // progress line interval
};

// Chunks fetched by `options.parallel` workers from a queue that may grow while they run, so that
// downloads can start while the caller is still finding out what else it needs. Adding never waits
// for the downloads: the caller goes on with its own work (a check, say) while they run. The queue
// holds a copy of each digest until a worker takes it, no more than the caller already keeps.
//
// The first error stops new downloads (jobs queued after it are dropped); downloads under way
// finish. Destroying it before finish() drops what is queued and waits for the downloads under
// way. Methods other than `onArrived` are for one thread, the one that made it.
class ChunkPrefetch {
 public:
  // `onArrived`, when set, is called on a worker after each chunk that `download` fetched.
  ChunkPrefetch(ChunkDownloader download, const PrefetchOptions& options,
                std::function<void(const std::string& hash)> onArrived = {});
  ~ChunkPrefetch();
  ChunkPrefetch(const ChunkPrefetch&) = delete;
  ChunkPrefetch& operator=(const ChunkPrefetch&) = delete;

  // Queues `hash` (each digest once; the caller keeps them apart).
  void add(const std::string& hash);
  // Prints "Downloading chunks: <done>/<total>" now, once a tick and at finish(); <done> counts
  // the chunks fetched before this call too.
  void showProgress(int64_t total);
  // No more chunks: waits for the queued ones and for the last progress line, and returns the
  // first error unchanged.
  Error finish();

 private:
  class Jobs;
  void work();
  void fetch(const std::string& hash);  // one job: download, count, tell
  void stopWorkers();
  void stopReporter();

  const ChunkDownloader download_;
  const std::function<void(const std::string&)> onArrived_;
  const std::chrono::milliseconds tick_;
  std::unique_ptr<Jobs> jobs_;
  FirstError error_;
  std::atomic<bool> dropping_{false};
  std::atomic<int64_t> done_{0};
  WorkerThreads workers_;
  bool inline_ = false;  // no worker could be started: add() downloads on the calling thread
  std::thread reporter_;
  std::mutex reporterMu_;
  std::condition_variable reporterCv_;
  bool reporterStop_ = false;
};

// Runs `download` for every digest of `need` on `options.parallel` workers fed from one queue,
// printing "Downloading chunks: <done>/<total>" at the start, once a tick and at the end. The
// first error stops new downloads (later jobs are dropped) and is returned unchanged once all
// workers have ended. Returns after the last progress line has been printed.
Error prefetchChunks(const std::unordered_set<std::string>& need, const ChunkDownloader& download,
                     const PrefetchOptions& options = {});

}  // namespace norv

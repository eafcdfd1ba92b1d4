// Fetching a set of chunks with parallel workers and a progress line.
#pragma once

#include <chrono>
#include <string>
#include <unordered_set>

#include "common/chunk_cache.h"

namespace norv {

struct PrefetchOptions {
  int parallel = 6;                      // worker threads, at least 1
  std::chrono::milliseconds tick{1000};  // progress line interval
  size_t queueCapacity = 1024;           // bounded job queue
};

// Runs `download` for every digest of `need` on `options.parallel` workers fed from one bounded
// queue, printing "Downloading chunks: <done>/<total>" at the start, once a tick and at the end.
// The first error stops new downloads (later jobs are dropped) and is returned unchanged once all
// workers have ended. Returns after the last progress line has been printed.
Error prefetchChunks(const std::unordered_set<std::string>& need, const ChunkDownloader& download,
                     const PrefetchOptions& options = {});

}  // namespace norv

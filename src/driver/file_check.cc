#include "driver/file_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "common/sha256.h"

namespace norv {

namespace {

// More threads than this gain nothing on a game's disk and only cost buffers.
constexpr unsigned kMostWorkers = 16;

}  // namespace

std::vector<bool> checkFiles(Env& env, const std::vector<FileToCheck>& files, const CheckOptions& options) {
  const size_t total = files.size();
  // The largest files first, so that no core is left with a long file at the end while the
  // others are idle; small files then fill the gaps.
  std::vector<size_t> order(total);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].expectedSize > files[b].expectedSize; });

  // One byte per file, written by the thread that checked it.
  std::vector<uint8_t> matches(total, 0);
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex mu;
  std::condition_variable finished;
  size_t running = 0;

  auto work = [&] {
    FileHasher hasher;
    for (size_t k; (k = next.fetch_add(1)) < total;) {
      const FileToCheck& f = files[order[k]];
      auto digest = hasher.hash(env, f.path, f.expectedSize, &bytes);
      matches[order[k]] = digest.ok() && f.want->matches(*digest) ? 1 : 0;
      done.fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard lock(mu);
    --running;
    finished.notify_all();
  };

  const unsigned cores = options.workers != 0 ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  const auto workers = static_cast<unsigned>(std::min<size_t>({cores, kMostWorkers, std::max<size_t>(total, 1)}));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      std::lock_guard lock(mu);
      --running;
      break;
    }
  }
  if (threads.empty()) {
    ++running;
    work();  // no thread could be started: check them all here
  }

  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu);
    while (running > 0) {
      if (finished.wait_for(lock, options.every, [&] { return running == 0; })) break;
      if (!options.onProgress) continue;
      lock.unlock();
      options.onProgress(CheckProgress{done.load(), total, bytes.load(), std::chrono::steady_clock::now() - start});
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  return std::vector<bool>(matches.begin(), matches.end());
}

}  // namespace norv

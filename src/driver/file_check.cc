#include "driver/file_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "common/sha256.h"
#include "common/threads.h"

namespace norv {

namespace {

// More threads than this gain nothing on a game's disk and only cost buffers.
constexpr size_t kMostWorkers = 16;

// Indexes of `files`, the largest first: no core is then left with a long file at the end while
// the others are idle, and small files fill the gaps.
std::vector<size_t> largestFirst(const std::vector<FileToCheck>& files) {
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].expectedSize > files[b].expectedSize; });
  return order;
}

// What the checking threads share.
struct CheckState {
  explicit CheckState(const std::vector<FileToCheck>& checked)
      : files(checked), order(largestFirst(checked)), matches(checked.size(), 0) {}

  const std::vector<FileToCheck>& files;
  std::vector<size_t> order;
  std::vector<uint8_t> matches;  // one byte per file, written by the thread that checked it
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex mu;
  std::condition_variable finished;
  size_t running = 0;  // threads still checking, under mu
};

void checkNextFiles(Env& env, CheckState& state) {
  FileHasher hasher;
  for (size_t k; (k = state.next.fetch_add(1)) < state.files.size();) {
    const FileToCheck& f = state.files[state.order[k]];
    auto digest = hasher.hash(env, f.path, f.expectedSize, &state.bytes);
    state.matches[state.order[k]] = digest.ok() && f.want->matches(*digest) ? 1 : 0;
    state.done.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard lock(state.mu);
  --state.running;
  state.finished.notify_all();
}

// Waits for the checking threads, reporting progress every `options.every`.
void waitReporting(CheckState& state, const CheckOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(state.mu);
  while (!state.finished.wait_for(lock, options.every, [&] { return state.running == 0; })) {
    if (!options.onProgress) continue;
    const CheckProgress progress{state.done.load(), state.files.size(), state.bytes.load(),
                                 std::chrono::steady_clock::now() - start};
    lock.unlock();
    options.onProgress(progress);
    lock.lock();
  }
}

}  // namespace

std::vector<bool> checkFiles(Env& env, const std::vector<FileToCheck>& files, const CheckOptions& options) {
  CheckState state(files);
  // The calling thread reports progress while the others check.
  std::vector<std::thread> threads;
  const unsigned workers = threadCount(options.workers, std::min<size_t>(kMostWorkers, files.size()));
  for (unsigned t = 0; t < workers; ++t) {
    std::lock_guard lock(state.mu);
    try {
      threads.emplace_back([&] { checkNextFiles(env, state); });
      ++state.running;
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) {
    ++state.running;
    checkNextFiles(env, state);  // no thread could be started: check them all here
  }
  waitReporting(state, options);
  for (std::thread& t : threads) t.join();
  return std::vector<bool>(state.matches.begin(), state.matches.end());
}

}  // namespace norv

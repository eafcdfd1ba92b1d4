#include "driver/file_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "common/sha256.h"
#include "common/threads.h"

namespace norv {

namespace {

// More threads than this gain nothing on a game's disk and only cost buffers.
constexpr size_t kMostWorkers = 16;

// Files from this size on are checked first, the largest first; smaller ones follow in the
// order given.
constexpr uint64_t kLargeFileBytes = kHashBufferSize;

// Indexes of `files` in the order of checking. The large ones come first, the largest first: no
// core is then left with a long file at the end while the others are idle. The small ones fill the
// gaps in the order given (a manifest's), folder by folder, as they were most likely written to
// disk: for many small files, each open then finds its folder and its records where the previous
// one left them, where an order by size would jump across the whole folder tree and manifest.
std::vector<size_t> checkingOrder(const std::vector<FileToCheck>& files) {
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto small = std::stable_partition(order.begin(), order.end(),
                                           [&](size_t i) { return files[i].expectedSize >= kLargeFileBytes; });
  std::stable_sort(order.begin(), small,
                   [&](size_t a, size_t b) { return files[a].expectedSize > files[b].expectedSize; });
  return order;
}

// Cuts a file in the read that hashes it, when its size is not the one expected.
class PieceCutter final : public BlockObserver {
 public:
  explicit PieceCutter(const ChunkLimits& limits) : limits_(limits) {}

  void expect(uint64_t size) {
    expected_ = size;
    cutter_.reset();
    lengths_.clear();
  }
  bool wants(uint64_t fileSize) override {
    if (fileSize == expected_) return false;
    cutter_.emplace(limits_);
    return true;
  }
  void block(std::string_view bytes) override { cutter_->feed(bytes, lengths_); }
  // The piece lengths, when the file was cut.
  std::optional<std::vector<uint32_t>> take() {
    if (!cutter_) return std::nullopt;
    cutter_->finish(lengths_);
    cutter_.reset();
    return std::move(lengths_);
  }

 private:
  const ChunkLimits limits_;
  uint64_t expected_ = 0;
  std::optional<StreamCutter> cutter_;
  std::vector<uint32_t> lengths_;
};

// What the checking threads share.
struct CheckState {
  CheckState(const std::vector<FileToCheck>& checked, const CheckOptions& checkOptions)
      : files(checked),
        options(checkOptions),
        order(checkingOrder(checked)),
        matches(checked.size(), 0),
        readOk(checked.size(), 0) {}

  const std::vector<FileToCheck>& files;
  const CheckOptions& options;
  std::vector<size_t> order;
  std::vector<uint8_t> matches;  // one byte per file, written by the thread that checked it
  std::vector<uint8_t> readOk;   // likewise: whether it could be read to its end
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<unsigned> hashing{0};  // threads hashing a file right now
  const unsigned cores = options.cores != 0 ? options.cores : coreCount();
  unsigned workers = 1;  // threads that take files, set before the first one starts
  std::atomic<uint64_t> bytes{0};
  std::mutex mu;
  std::condition_variable finished;
  size_t running = 0;                              // threads still checking, under mu
  std::map<size_t, std::vector<uint32_t>> pieces;  // under mu
  std::vector<size_t> unreported;                  // differing, not yet told to onDiffers, under mu
};

void checkNextFiles(Env& env, CheckState& state) {
  FileHasher hasher;
  std::optional<PieceCutter> cutter;
  if (state.options.cutWhenSizeDiffers) cutter.emplace(*state.options.cutWhenSizeDiffers);
  for (size_t k; (k = state.next.fetch_add(1)) < state.files.size();) {
    const size_t index = state.order[k];
    const FileToCheck& f = state.files[index];
    if (cutter) cutter->expect(f.expectedSize);
    // A large file is read ahead on a thread of its own only while a core would otherwise be idle
    // (a few large files, or the last ones): when every core hashes already, the reader costs
    // CPU (its hand-overs, each block moved to another core's cache) and gains nothing. The files
    // not yet taken count as busy cores too, so that the first file does not get a reader just
    // because the other threads have not started yet.
    const size_t notTaken = state.files.size() - (k + 1);
    const size_t busy = std::min<size_t>(state.hashing.fetch_add(1) + 1 + notTaken, state.workers);
    const bool coreToSpare = busy < state.cores;
    auto digest = hasher.hash(env, f.path, f.expectedSize, &state.bytes, cutter ? &*cutter : nullptr,
                              coreToSpare ? ReadAhead::kWhenLarge : ReadAhead::kNever);
    state.hashing.fetch_sub(1);
    const bool same = digest.ok() && f.want->matches(*digest);
    state.matches[index] = same ? 1 : 0;
    state.readOk[index] = digest.ok() ? 1 : 0;
    std::optional<std::vector<uint32_t>> lengths;
    if (cutter) lengths = cutter->take();
    if (!same && ((lengths && digest.ok()) || state.options.onDiffers)) {
      std::lock_guard lock(state.mu);
      if (lengths && digest.ok()) state.pieces.emplace(index, std::move(*lengths));
      if (state.options.onDiffers) {
        state.unreported.push_back(index);
        state.finished.notify_all();
      }
    }
    state.done.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard lock(state.mu);
  --state.running;
  state.finished.notify_all();
}

// Tells onDiffers of the differing files checked since the last call; called with `lock` held, which it
// lets go while the callback runs.
void reportChecked(CheckState& state, std::unique_lock<std::mutex>& lock) {
  while (!state.unreported.empty()) {
    std::vector<std::pair<size_t, FileVerdict>> batch;
    for (size_t index : state.unreported) {
      FileVerdict verdict{false, state.readOk[index] != 0, nullptr};
      // Entries of a std::map stay where they are while others are added.
      if (auto cut = state.pieces.find(index); cut != state.pieces.end()) verdict.pieces = &cut->second;
      batch.emplace_back(index, verdict);
    }
    state.unreported.clear();
    lock.unlock();
    for (const auto& [index, verdict] : batch) state.options.onDiffers(index, verdict);
    lock.lock();
  }
}

// Waits for the checking threads, reporting progress every `options.every` and each file as it
// is checked.
void waitReporting(CheckState& state, const CheckOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto nextTick = start + options.every;
  std::unique_lock lock(state.mu);
  for (;;) {
    state.finished.wait_until(lock, nextTick, [&] { return state.running == 0 || !state.unreported.empty(); });
    reportChecked(state, lock);
    if (state.running == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTick) continue;
    nextTick = now + options.every;
    if (!options.onProgress) continue;
    const CheckProgress progress{state.done.load(), state.files.size(), state.bytes.load(), now - start};
    lock.unlock();
    options.onProgress(progress);
    lock.lock();
  }
}

}  // namespace

CheckedFiles checkFiles(Env& env, const std::vector<FileToCheck>& files, const CheckOptions& options) {
  CheckState state(files, options);
  // The calling thread reports progress while the others check.
  const unsigned workers = threadCount(options.workers, std::min<size_t>(kMostWorkers, files.size()));
  WorkerThreads threads;
  unsigned started = 0;
  state.workers = workers;
  {
    // Held while they start, so that none of them counts itself out before it is counted in.
    std::lock_guard lock(state.mu);
    started = threads.start(workers, [&] { checkNextFiles(env, state); });
    state.running = started;
  }
  if (started == 0) {
    state.running = 1;
    state.workers = 1;
    checkNextFiles(env, state);  // no thread could be started: check them all here
  }
  waitReporting(state, options);
  threads.join();
  return CheckedFiles{std::vector<bool>(state.matches.begin(), state.matches.end()), std::move(state.pieces)};
}

}  // namespace norv

#include "driver/file_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "common/sha256.h"
#include "common/sha256_lanes.h"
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

// Records what the check found about file `index`: its digest, or the error that kept it from
// being read to its end, and its piece lengths when it was cut.
void conclude(CheckState& state, size_t index, const Result<Digest>& digest,
              std::optional<std::vector<uint32_t>> lengths) {
  const bool same = digest.ok() && state.files[index].want->matches(digest.value());
  state.matches[index] = same ? 1 : 0;
  state.readOk[index] = digest.ok() ? 1 : 0;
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

// Whether a large file that one thread hashes alone may be read ahead on a thread of its own:
// only while a core would otherwise be idle (a few large files, or the last ones). When every core
// hashes already, the reader costs CPU (its hand-overs, each block moved to another core's cache)
// and gains nothing. `otherBusy` threads hash files besides this one; the files not yet taken
// count as busy cores too, so that the first file does not get a reader just because the other
// threads have not started yet.
bool coreToSpare(const CheckState& state, unsigned otherBusy, size_t notTaken) {
  return std::min<size_t>(otherBusy + 1 + notTaken, state.workers) < state.cores;
}

// A cutter for the files whose size changed, when the check cuts them.
void makeCutter(const CheckState& state, std::optional<PieceCutter>& cutter) {
  if (state.options.cutWhenSizeDiffers) cutter.emplace(*state.options.cutWhenSizeDiffers);
}

// Hashes the files that this thread takes one after another (FileHasher).
void checkOneAtATime(Env& env, CheckState& state) {
  FileHasher hasher;
  std::optional<PieceCutter> cutter;
  makeCutter(state, cutter);
  for (size_t k; (k = state.next.fetch_add(1)) < state.files.size();) {
    const size_t index = state.order[k];
    const FileToCheck& f = state.files[index];
    if (cutter) cutter->expect(f.expectedSize);
    const bool spare = coreToSpare(state, state.hashing.fetch_add(1), state.files.size() - (k + 1));
    auto digest = hasher.hash(env, f.path, f.expectedSize, &state.bytes, cutter ? &*cutter : nullptr,
                              spare ? ReadAhead::kWhenLarge : ReadAhead::kNever);
    state.hashing.fetch_sub(1);
    conclude(state, index, digest, cutter ? cutter->take() : std::nullopt);
  }
}

// Hashes the files that this thread takes a few at a time, one in each lane of a FileLanes, each
// lane taking the next file as soon as its own is done. A thread takes a file for another lane
// only while at least one file is left for each other thread, so that no thread holds several
// files while another has none. A large last file that the thread would hash alone while a core
// is idle is read ahead as checkOneAtATime would.
void checkInLanes(Env& env, CheckState& state) {
  constexpr size_t kLanes = FileLanes::kLanes;
  FileLanes lanes;
  std::optional<FileHasher> alone;       // for the large last file, read ahead
  std::array<size_t, kLanes> indexIn{};  // each lane's file, in CheckState::files
  std::array<std::optional<PieceCutter>, kLanes> cutters;
  for (auto& cutter : cutters) makeCutter(state, cutter);
  bool counted = false;  // this thread counts in state.hashing
  const size_t total = state.files.size();

  // Takes the next file into `lane`, unless none is to be taken; false when the lane stays empty.
  const auto take = [&](size_t lane) {
    for (;;) {
      size_t k = state.next.load();
      do {
        if (k >= total) return false;
        if (lanes.held() > 0 && total - k <= state.workers - 1) return false;
      } while (!state.next.compare_exchange_weak(k, k + 1));
      const size_t index = state.order[k];
      const FileToCheck& f = state.files[index];
      if (!counted) {
        counted = true;
        state.hashing.fetch_add(1);
      }
      std::optional<PieceCutter>& cutter = cutters[lane];
      if (cutter) cutter->expect(f.expectedSize);
      if (lanes.held() == 0 && k + 1 == total && f.expectedSize >= kReadAheadMinBytes &&
          coreToSpare(state, state.hashing.load() - 1, 0)) {
        auto digest = alone.emplace().hash(env, f.path, f.expectedSize, &state.bytes, cutter ? &*cutter : nullptr);
        conclude(state, index, digest, cutter ? cutter->take() : std::nullopt);
        return false;
      }
      if (Error err = lanes.open(env, lane, f.path, cutter ? &*cutter : nullptr)) {
        conclude(state, index, err, std::nullopt);
        continue;
      }
      indexIn[lane] = index;
      return true;
    }
  };

  for (;;) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      if (!lanes.holds(lane) && !take(lane)) break;
    }
    if (lanes.held() == 0) break;
    lanes.step(&state.bytes, [&](size_t lane, const Result<Digest>& digest) {
      conclude(state, indexIn[lane], digest, cutters[lane] ? cutters[lane]->take() : std::nullopt);
    });
  }
  if (counted) state.hashing.fetch_sub(1);
}

void checkNextFiles(Env& env, CheckState& state) {
  if (state.options.lanes && Sha256Lanes::available()) {
    checkInLanes(env, state);
  } else {
    checkOneAtATime(env, state);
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

#include "placement/local_chunks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/threads.h"
#include "release/chunk_cache.h"
#include "release/chunking.h"

namespace norv {

namespace {

constexpr int kRenameAttempts = 30;
constexpr Millis kRenamePause{50};
// Read buffers of all workers together stay below this, whatever the release's chunk sizes.
constexpr uint64_t kBufferBudget = uint64_t{64} << 20;

// One piece of a file to read: a chunk of an up-to-date file where the manifest puts it (its
// digest known), or a piece of an old version that the check cut (its digest to be found).
struct Range {
  uint64_t offset = 0;
  uint64_t size = 0;
  const DigestText* hash = nullptr;  // null: any needed chunk
};

// One file to read: an old version to cut, or the ranges of a file that are worth reading.
struct Job {
  Path path;
  std::vector<Range> ranges;  // empty: cut the whole file
  uint64_t bytes = 0;         // to read: the ranges, or the file's listed size
};

// The lengths of the needed chunks: a piece of any other length cannot be one of them.
using NeededLengths = std::unordered_set<uint64_t>;

// The set of needed digests, shared by the workers: a digest is claimed by the worker that stores
// it, and given back when storing fails.
class NeedSet {
 public:
  explicit NeedSet(std::unordered_set<std::string>& need) : need_(need) {}

  bool claim(const std::string& hash) {
    std::lock_guard lock(mu_);
    return need_.erase(hash) != 0;
  }
  void giveBack(const std::string& hash) {
    std::lock_guard lock(mu_);
    need_.insert(hash);
  }
  bool empty() {
    std::lock_guard lock(mu_);
    return need_.empty();
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string>& need_;
};

class Collector {
 public:
  Collector(Env& env, const Path& cacheDir, NeedSet& need) : env_(env), cacheDir_(cacheDir), need_(need) {}

  // Stores `bytes` as the chunk `hash` (their digest) if the update still needs it.
  void offer(const std::string& hash, std::string_view bytes) {
    if (!need_.claim(hash)) return;
    if (!store(hash, bytes)) {
      need_.giveBack(hash);
      return;
    }
    found_.fetch_add(1);
    foundBytes_.fetch_add(bytes.size());
  }

  bool done() { return need_.empty(); }
  void countFile() { filesRead_.fetch_add(1); }
  void countRead(uint64_t bytes) { bytesRead_.fetch_add(bytes, std::memory_order_relaxed); }
  uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }
  LocalChunkCount count() const { return {found_.load(), foundBytes_.load(), filesRead_.load()}; }

 private:
  // As a download publishes a chunk: a new file beside the cache path, renamed onto it.
  bool store(const std::string& hash, std::string_view bytes) {
    const Path dst = chunkCachePath(cacheDir_, hash);
    if (dst.empty() || ensureDir(env_, parentPath(dst))) return false;
    auto temp = createTempBeside(env_, dst);
    if (!temp.ok()) return false;
    Error err = temp->file->write(bytes);
    if (Error closeErr = temp->file->close(); !err) err = closeErr;
    if (!err) err = retryRename(env_, temp->path, dst, kRenameAttempts, kRenamePause);
    if (err) (void)env_.remove(temp->path);
    return !err;
  }

  Env& env_;
  const Path& cacheDir_;
  NeedSet& need_;
  std::atomic<size_t> found_{0};
  std::atomic<uint64_t> foundBytes_{0};
  std::atomic<size_t> filesRead_{0};
  std::atomic<uint64_t> bytesRead_{0};
};

// Stops chunkFile once nothing is needed any more.
const Error kEnough = Error::make("nothing more is needed");

void cutOldFile(Env& env, const Job& job, const ChunkLimits& limits, const NeededLengths& lengths,
                Collector& collector) {
  collector.countFile();
  (void)chunkFile(
      env, job.path,
      [&](std::string_view piece) -> Error {
        collector.countRead(piece.size());
        if (lengths.count(piece.size()) != 0) collector.offer(sha256Hex(piece), piece);
        return collector.done() ? kEnough : Error();
      },
      {}, limits);
}

void readRanges(Env& env, const Job& job, Collector& collector, std::string& buf) {
  auto file = env.open(job.path, OpenMode::kRead);
  if (!file.ok()) return;
  collector.countFile();
  for (const Range& r : job.ranges) {
    if (collector.done()) break;
    buf.resize(r.size);
    size_t got = 0;
    while (got < r.size) {
      auto n = (*file)->readAt(r.offset + got, {buf.data() + got, r.size - got});
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    collector.countRead(got);
    if (got != r.size) continue;  // the file is shorter than the manifest says
    Sha256 h;
    h.update(buf);
    const Digest digest = h.finish();
    if (r.hash == nullptr) {
      collector.offer(digestText(digest), buf);
    } else if (r.hash->matches(digest)) {
      collector.offer(r.hash->str(), buf);
    }
  }
  (void)(*file)->close();
}

NeededLengths neededLengths(const LocalChunkSources& sources, const std::unordered_set<std::string>& need) {
  NeededLengths lengths;
  for (const FileEntry* fe : sources.changed) {
    for (const Chunk& c : fe->Chunks) {
      if (c.Size > 0 && need.count(c.SHA256.str()) != 0) lengths.insert(static_cast<uint64_t>(c.Size));
    }
  }
  return lengths;
}

// The pieces of an old version that the check cut and that have the length of a needed chunk.
std::vector<Range> candidatePieces(const std::vector<uint32_t>& pieces, const NeededLengths& lengths) {
  std::vector<Range> ranges;
  uint64_t offset = 0;
  for (const uint32_t length : pieces) {
    if (lengths.count(length) != 0) ranges.push_back(Range{offset, length, nullptr});
    offset += length;
  }
  return ranges;
}

// The jobs for `sources`: each changed file with a chunk still needed (only its candidate pieces
// when the check cut it), and the needed ranges of the up-to-date files.
std::vector<Job> planJobs(const LocalChunkSources& sources, const std::unordered_set<std::string>& need,
                          const NeededLengths& lengths) {
  std::vector<Job> jobs;
  for (const FileEntry* fe : sources.upToDate) {
    Job job{joinPath(sources.gameDir, toHostPath(fe->Path)), {}};
    uint64_t offset = 0;
    for (const Chunk& c : fe->Chunks) {
      const auto size = static_cast<uint64_t>(std::max<int64_t>(c.Size, 0));
      const bool sane = size > 0 && size <= static_cast<uint64_t>(kLargestChunkLimit);
      if (sane && need.count(c.SHA256.str()) != 0) {
        job.ranges.push_back(Range{offset, size, &c.SHA256});
        job.bytes += size;
      }
      offset += size;
    }
    if (!job.ranges.empty()) jobs.push_back(std::move(job));
  }
  for (size_t i = 0; i < sources.changed.size(); ++i) {
    const FileEntry* fe = sources.changed[i];
    const bool wanted = std::any_of(fe->Chunks.begin(), fe->Chunks.end(),
                                    [&](const Chunk& c) { return need.count(c.SHA256.str()) != 0; });
    if (!wanted) continue;
    Job job{joinPath(sources.gameDir, toHostPath(fe->Path)), {}};
    const std::vector<uint32_t>* pieces = i < sources.changedPieces.size() ? sources.changedPieces[i] : nullptr;
    if (pieces != nullptr) {
      job.ranges = candidatePieces(*pieces, lengths);
      if (job.ranges.empty()) continue;  // no piece of it can be a needed chunk
      for (const Range& r : job.ranges) job.bytes += r.size;
    } else {
      job.bytes = static_cast<uint64_t>(std::max<int64_t>(fe->Size, 0));
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace

LocalChunkCount takeChunksFromLocalFiles(Env& env, const LocalChunkSources& sources,
                                         std::unordered_set<std::string>& need) {
  if (sources.manifest == nullptr || !sources.manifest->Chunking || need.empty()) return {};
  const std::optional<ChunkLimits> limits = chunkLimitsOf(*sources.manifest->Chunking);
  if (!limits) return {};
  const NeededLengths lengths = neededLengths(sources, need);
  const std::vector<Job> jobs = planJobs(sources, need, lengths);
  if (jobs.empty()) return {};

  NeedSet needSet(need);
  Collector collector(env, sources.cacheDir, needSet);
  // Each thread cuts with a buffer of twice the largest chunk: the budget bounds how many run.
  const uint64_t perWorker = 2 * static_cast<uint64_t>(limits->maxSize);
  const size_t byMemory = std::max<uint64_t>(1, kBufferBudget / perWorker);
  std::atomic<size_t> next{0};
  const auto readJobs = [&] {
    std::string buf;  // the ranges' reads; cutting brings its own buffer
    for (size_t i; !collector.done() && (i = next.fetch_add(1)) < jobs.size();) {
      const Job& job = jobs[i];
      if (job.ranges.empty()) {
        cutOldFile(env, job, *limits, lengths, collector);
      } else {
        readRanges(env, job, collector, buf);
      }
    }
  };
  const unsigned threads = threadCount(sources.workers, std::min(byMemory, jobs.size()));
  if (!sources.onProgress) {
    runOnThreads(threads, readJobs);
    return collector.count();
  }
  uint64_t total = 0;
  for (const Job& job : jobs) total += job.bytes;
  const auto start = std::chrono::steady_clock::now();
  runOnThreadsReporting(threads, readJobs, sources.every, [&] {
    // A file can have grown since it was listed: what was read never shows as more than the total.
    sources.onProgress({std::min(collector.bytesRead(), total), total, std::chrono::steady_clock::now() - start});
  });
  return collector.count();
}

}  // namespace norv

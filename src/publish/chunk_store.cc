// Writing a release's chunks: cutting each game file, hashing it, and storing each chunk once.
#include "publish/chunk_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#include "common/path.h"
#include "common/sha256_lanes.h"
#include "common/temp_file.h"
#include "common/threads.h"
#include "release/layout.h"

namespace norv::publish {
namespace {

// True when the file at `path` holds exactly `bytes`. Read in blocks and compared as it comes, so
// that no copy of a chunk is held and a difference ends the reading.
Result<bool> holds(Env& env, const Path& path, std::string_view bytes) {
  auto file = env.open(path, OpenMode::kRead);
  if (!file.ok()) return file.error();
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = (*file)->read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return bytes.empty();
    if (*n > bytes.size() || std::memcmp(buf.data(), bytes.data(), *n) != 0) return false;
    bytes.remove_prefix(*n);
  }
}

// Chunks of the release folder, each written at most once per run. A stored chunk is reused only
// when its content is what its name promises; a damaged one is rewritten.
class ChunkStore {
 public:
  ChunkStore(Env& env, Path chunksDir) : env_(env), chunksDir_(std::move(chunksDir)) {}

  Error put(const std::string& digest, std::string_view bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!seen_.insert(digest).second) return {};  // another file of this release has it
    }
    const Path path = chunkFilePath(chunksDir_, digest);
    const Path dir = parentPath(path);
    bool damaged = false;
    if (auto info = env_.stat(path); info.ok()) {
      if (info->isDir) return Error::make("chunk " + path + " is a folder; remove it");
      // Every client trusts a chunk this release names, so the stored copy is read in full.
      // Comparing it with the bytes just cut is the test of hashing it (these bytes have this
      // digest) without the hashing.
      if (info->size == bytes.size()) {
        auto same = holds(env_, path, bytes);
        if (!same.ok()) return same.error();
        if (*same) {
          std::lock_guard<std::mutex> lock(mu_);
          ++reused_;
          return {};
        }
      }
      damaged = true;
    }
    if (Error err = ensureDir(env_, dir)) return err;
    // Flushed before the rename, as every release file is: players are sent to it for years.
    if (Error err = replaceFileWith(env_, path, bytes, /*flush=*/true)) return err;
    std::lock_guard<std::mutex> lock(mu_);
    if (damaged) {
      repaired_.push_back(path);
    } else {
      ++written_;
      bytesWritten_ += bytes.size();
    }
    dirs_.insert(dir);
    return {};
  }

  size_t written() const { return written_; }
  size_t reused() const { return reused_; }
  uint64_t bytesWritten() const { return bytesWritten_; }
  const std::vector<Path>& repaired() const { return repaired_; }
  const std::set<Path>& dirsWritten() const { return dirs_; }

 private:
  Env& env_;
  const Path chunksDir_;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  size_t written_ = 0;
  size_t reused_ = 0;
  uint64_t bytesWritten_ = 0;
  std::vector<Path> repaired_;
  std::set<Path> dirs_;
};

Result<FileEntry> cutFile(Env& env, const GameFile& file, const ChunkLimits& limits, ChunkStore& store,
                          std::atomic<uint64_t>* doneBytes) {
  FileEntry entry;
  entry.Path = file.path;
  Sha256OfPieces hashes;
  Error err = chunkFile(env, file.hostPath, [&](std::string_view bytes) -> Error {
    std::string digest = digestText(hashes.piece(bytes));
    entry.Size += static_cast<int64_t>(bytes.size());
    entry.Chunks.push_back({digest, static_cast<int64_t>(bytes.size())});
    Error stored = store.put(digest, bytes);
    // Counted once a chunk is hashed and stored, so that 100% means the work is done.
    if (doneBytes != nullptr) *doneBytes += bytes.size();
    return stored;
  }, {}, limits);
  if (err) return err;
  entry.SHA256 = digestText(hashes.finish());
  return entry;
}

}  // namespace

Result<StoredChunks> storeChunks(Env& env, const std::vector<GameFile>& files, const Path& chunksDir,
                                 const ChunkLimits& limits, unsigned workers, std::atomic<uint64_t>* doneBytes) {
  if (Error err = ensureDir(env, chunksDir)) return err;
  ChunkStore store(env, chunksDir);
  StoredChunks stored;
  stored.entries.resize(files.size());
  std::atomic<size_t> next{0};
  FirstError failure;
  runOnThreads(workers, [&] {
    for (size_t i; !failure.failed() && (i = next.fetch_add(1)) < files.size();) {
      auto entry = cutFile(env, files[i], limits, store, doneBytes);
      if (!entry.ok()) {
        failure.record(entry.error());
        return;
      }
      stored.entries[i] = std::move(*entry);
    }
  });
  if (Error err = failure.take()) return err;
  stored.written = store.written();
  stored.reused = store.reused();
  stored.bytesWritten = store.bytesWritten();
  stored.repaired = store.repaired();
  std::sort(stored.repaired.begin(), stored.repaired.end());
  for (const Path& dir : store.dirsWritten()) {
    if (Error err = env.syncDir(dir)) return err;
  }
  if (Error err = env.syncDir(chunksDir)) return err;
  return stored;
}

}  // namespace norv::publish

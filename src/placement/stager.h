// Building changed game files in the staging folder while their chunks are still being fetched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "placement/assemble.h"

namespace norv {

// Stages each of a list of files (stageGameFile) on a thread of its own as soon as every chunk
// that it waits for has arrived in the cache, so that assembling overlaps downloading. Nothing is
// put in place here: the caller places the staged files once all are staged.
//
// A large file (kStreamFromChunks chunks or more) need not wait for its last chunk: while no
// file is ready, the staging thread builds the first large file still waiting chunk by chunk
// (StagingBuild), appending each in turn as soon as it is in the cache. So the build of a large
// file does not all come after its last chunk, at the end of the downloads. One such file at a time.
//
// Chunks are told apart by a 64-bit hash of their digest text: two digests with the same hash
// only make a file start early, and stageGameFile then fetches the chunk that is still missing
// itself. Destroying a Stager stops it after the file under way and removes every staging file
// that nobody took.
class Stager {
 public:
  Stager(Env& env, AssemblyPlaces places, ChunkDownloader download);
  ~Stager();
  Stager(const Stager&) = delete;
  Stager& operator=(const Stager&) = delete;

  // The chunk `hash` is now in the cache. Safe from any thread, before start() too.
  void arrived(const std::string& hash);

  // Starts staging `files` (which outlive the Stager), each one once none of its chunks for
  // which `pending` is true is still to arrive. Call once.
  void start(const std::vector<FileEntry>& files, const std::function<bool(const std::string&)>& pending);

  // Waits until every file has been staged or has failed and returns the outcomes, in the order
  // of the files. A file whose chunks have not all arrived is staged all the same (fetching what
  // is missing), so this never waits for a chunk that nobody fetches; the calling thread stages
  // files too while it waits. The staging files returned are the caller's to place or discard.
  std::vector<Result<StagedFile>> finish();

  static constexpr size_t kStreamFromChunks = 16;

 private:
  static constexpr uint32_t kNoFile = UINT32_MAX;

  // Stages ready files until every file is handled; `streams`: also builds large files chunk by
  // chunk (the staging thread only).
  void work(bool streams);
  // Whether the streamed file can take its next step, picking the file first when there is none.
  bool streamCanAdvance();
  // That step: begins the build, appends one chunk, or finishes it. Called with `lock` held.
  void advanceStream(std::unique_lock<std::mutex>& lock);
  // Records the outcome of `file`, with mu_ held.
  void handled(uint32_t file, Result<StagedFile> outcome);

  Env& env_;
  const AssemblyPlaces places_;
  const ChunkDownloader download_;
  const std::vector<FileEntry>* files_ = nullptr;

  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_set<uint64_t> early_;                             // arrived before start()
  std::unordered_map<uint64_t, std::vector<uint32_t>> waiting_;    // chunk -> files waiting for it
  std::vector<uint32_t> missing_;                                  // per file: chunks still to arrive
  std::deque<uint32_t> ready_;                                     // files to stage, in turn
  std::vector<std::optional<Result<StagedFile>>> outcomes_;        // per file, once staged
  size_t handled_ = 0;
  std::unique_ptr<StagingBuild> stream_;  // the file built chunk by chunk, or null; staging thread only
  uint32_t streamFile_ = kNoFile;         // its index
  uint32_t streamCursor_ = 0;             // files before it are not streamed
  bool draining_ = false;                 // finish() has begun: nothing more will arrive
  bool stopping_ = false;
  bool taken_ = false;  // finish() handed the outcomes over
  std::thread thread_;
};

}  // namespace norv

// Writing a release's chunks: cutting each game file, hashing it, and storing each chunk once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/env.h"
#include "publish/game_files.h"
#include "release/chunking.h"
#include "release/records.h"

namespace norv::publish {

// What storeChunks did.
struct StoredChunks {
  std::vector<FileEntry> entries;  // one per game file, in the order of the files
  size_t written = 0;              // chunks written new
  size_t reused = 0;               // chunks already stored with the right content
  uint64_t bytesWritten = 0;       // bytes of the chunks written new
  std::vector<Path> repaired;      // stored chunks that held other bytes and were rewritten; sorted
};

// Cuts and hashes `files` on `workers` threads with the chunking `limits`, writing each chunk that
// chunksDir lacks as chunks/<ab>/<digest> (each flushed and renamed into place). A stored chunk is
// reused only when it holds exactly the bytes its name promises; a damaged one is rewritten. Each
// worker takes the next file in list order and fills its slot, so the entries keep the order of
// `files` whatever finishes first. The chunk folders are flushed before this returns.
// `doneBytes`, when not null, grows by each chunk's length once it is hashed and stored.
Result<StoredChunks> storeChunks(Env& env, const std::vector<GameFile>& files, const Path& chunksDir,
                                 const ChunkLimits& limits, unsigned workers, std::atomic<uint64_t>* doneBytes);

}  // namespace norv::publish

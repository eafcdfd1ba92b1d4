// Finding the chunks that an update needs in the player's own files before downloading them.
//
// A changed file is mostly its old version shifted by the edits. When the manifest names the
// chunking that the publisher used, cutting the old file the same way gives back the old file's
// chunks, and every one of them that the new release lists again need not be downloaded. Files
// that are already up to date hold their chunks at the offsets that the manifest gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/env.h"
#include "release/records.h"

namespace norv {

// How far the reading of the player's files has come: bytes read so far, of at most `total` (the
// reading stops early once nothing more is needed).
struct LocalChunkProgress {
  uint64_t bytes = 0;
  uint64_t total = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// Where the local chunks are looked for and where they go.
struct LocalChunkSources {
  const Manifest* manifest = nullptr;     // its chunking decides whether to look at all
  std::vector<const FileEntry*> changed;  // files that differ: their old versions are cut
  // Parallel to `changed`: the piece lengths of the old version where the check already cut it
  // in the read that hashed it (null: not cut, it is read and cut here).
  std::vector<const std::vector<uint32_t>*> changedPieces;
  std::vector<const FileEntry*> upToDate;  // files that match their digest: read at offsets
  Path gameDir;                            // manifest paths are relative to it
  Path cacheDir;                           // the chunk cache
  unsigned workers = 0;                    // threads reading files at once; 0: one per core
  // Called on the calling thread every `every` while the files are read (not at all when that ends
  // sooner); the calling thread then reads nothing itself.
  std::function<void(const LocalChunkProgress&)> onProgress{};
  std::chrono::milliseconds every{250};
};

struct LocalChunkCount {
  size_t chunks = 0;     // chunks put into the cache
  uint64_t bytes = 0;    // their bytes
  size_t filesRead = 0;  // files opened and read
};

// Puts into the cache every chunk of `need` that the player's files hold, and takes it out of
// `need`, so that only what is still missing is downloaded. Nothing happens unless the manifest
// names a chunking that chunkLimitsOf knows.
//
// A piece is hashed only when its length is that of a needed chunk (no other piece can be one),
// and only a piece whose digest is a needed chunk is stored, exactly as a download would store it
// (a new temporary file, then a rename onto the chunk's cache path): no local byte is trusted
// without its digest, and the cache holds verified chunks only. A changed file is read only when
// one of its own chunks is still needed; an old version that the check already cut is not read
// again, only its pieces of a needed length are, once each. Reading stops as soon as nothing is
// needed any more. A file that cannot be read, or that changes while it is read, simply yields
// less. Never fails and prints nothing. Reads several files at once (each with one read buffer of
// twice the largest chunk); main thread only, while nothing else uses `need` or the cache.
LocalChunkCount takeChunksFromLocalFiles(Env& env, const LocalChunkSources& sources,
                                         std::unordered_set<std::string>& need);

}  // namespace norv

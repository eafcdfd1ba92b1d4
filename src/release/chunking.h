// Content-defined chunking: a FastCDC-style gear hash with normalised chunking, so that an edit
// inside a file changes only the chunks around it and the rest keep their digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "release/records.h"

namespace norv {

// Chunk size limits. A chunk is never shorter than `minSize` (except the last one of a file) nor
// longer than `maxSize`; cut points are made rarer before `avgSize` and likelier after it.
struct ChunkLimits {
  size_t minSize = size_t{32} * 1024;
  size_t avgSize = size_t{128} * 1024;  // a power of two
  size_t maxSize = size_t{512} * 1024;
};

// The limits that releases are cut with unless the operator sets others. Finer chunks make an
// update fetch fewer bytes around each edit at the cost of more requests and a larger manifest;
// bench/releases.py (scenario "chunking") weighs the two on a few lines. Releases made before
// were cut with 256K:1M:4M; their manifests say so, and the updater cuts as they say.
inline constexpr ChunkLimits kReleaseChunkLimits{};

// The names under which a manifest records this chunking: the algorithm and the version of its
// gear table, which never changes (a new table would be a new version).
inline constexpr std::string_view kChunkingAlgorithm = "norv-gear-cdc";
inline constexpr int64_t kGearTableVersion = 1;
// Larger limits than this are not taken from a manifest: cutting with them would need more memory
// than a player's machine should give it.
inline constexpr int64_t kLargestChunkLimit = int64_t{64} << 20;

// How a release cut with `limits` describes its chunking.
ChunkingInfo describeChunking(const ChunkLimits& limits = kReleaseChunkLimits);

// The limits to cut with as the release described by `info` did, or nullopt when `info` names
// another algorithm or gear table, or sizes that are not 0 < min <= avg <= max <= 64 MiB.
std::optional<ChunkLimits> chunkLimitsOf(const ChunkingInfo& info);

// Returns the length of the chunk that starts at the beginning of `data`, which holds either the
// rest of the file or at least `limits.maxSize` bytes of it (the cut never looks further). The
// result is between 1 and `limits.maxSize` for non-empty `data`, and 0 for empty `data`. Pure;
// any thread.
size_t nextChunkLength(std::string_view data, const ChunkLimits& limits = kReleaseChunkLimits);

// Cuts a stream fed in blocks of any size exactly as chunkLengths cuts the whole of it, without
// holding any of it: for reading a file once for two purposes (hashing it whole and cutting it).
// One thread at a time.
class StreamCutter {
 public:
  explicit StreamCutter(const ChunkLimits& limits = kReleaseChunkLimits);
  // Feeds the next bytes of the stream; the length of every chunk that ends within them is
  // appended to `lengths`.
  void feed(std::string_view bytes, std::vector<uint32_t>& lengths);
  // Ends the stream: appends the length of its last chunk, if the stream did not end at a cut.
  void finish(std::vector<uint32_t>& lengths);

 private:
  size_t minSize_, avgSize_, maxSize_;
  uint64_t maskSmall_, maskLarge_;
  size_t pos_ = 0;  // bytes of the current chunk so far
  uint64_t hash_ = 0;
};

// The chunk lengths of the whole of `data`, in order. Empty data has no chunks.
std::vector<size_t> chunkLengths(std::string_view data, const ChunkLimits& limits = kReleaseChunkLimits);

// Reads the file at `path` from start to end and calls `onChunk` with each chunk's bytes, in
// order; the bytes are valid only during the call. `onProgress`, when set, is called with the
// number of bytes read after each read. Returns the first open/read error, or the first error
// `onChunk` returns (reading stops there). The file is closed on every path.
Error chunkFile(Env& env, const Path& path, const std::function<Error(std::string_view)>& onChunk,
                const std::function<void(size_t)>& onProgress = {}, const ChunkLimits& limits = kReleaseChunkLimits);

}  // namespace norv

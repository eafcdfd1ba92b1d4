// The updater's chunk cache: where a chunk lies in it, how much of an answer a chunk may be, and
// the callback that fills it with one chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/env.h"
#include "common/path.h"
#include "release/layout.h"

namespace norv {

// The cache path of the chunk `hash`: the cache is laid out as a release's chunks folder
// (chunkFilePath).
inline Path chunkCachePath(const Path& cacheDir, std::string_view hash) { return chunkFilePath(cacheDir, hash); }

// The most bytes that the answer for a chunk may have: its size as the manifest lists it, or, for
// a chunk listed without a size (0 or less), a ceiling far above any chunk a publisher makes.
inline constexpr uint64_t kUnlistedChunkMaxBytes = uint64_t{1} << 30;
inline uint64_t chunkAnswerLimit(int64_t listedSize) {
  return listedSize > 0 ? static_cast<uint64_t>(listedSize) : kUnlistedChunkMaxBytes;
}

// Makes the chunk `hash` present in the cache (fetching it when absent). Safe to call from
// several threads for different digests.
using ChunkDownloader = std::function<Error(const std::string& hash)>;

}  // namespace norv

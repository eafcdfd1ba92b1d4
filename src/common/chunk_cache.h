// Where chunks live in the local chunk cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/env.h"
#include "common/path.h"

namespace norv {

// The cache path of the chunk `hash`: `cacheDir`/<first two characters>/`hash`; an empty path
// when `hash` has fewer than two characters.
inline Path chunkCachePath(const Path& cacheDir, std::string_view hash) {
  if (hash.size() < 2) return {};
  return joinPath(joinPath(cacheDir, hash.substr(0, 2)), hash);
}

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

// Where chunks live in the local chunk cache.
#pragma once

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

// Makes the chunk `hash` present in the cache (fetching it when absent). Safe to call from
// several threads for different digests.
using ChunkDownloader = std::function<Error(const std::string& hash)>;

}  // namespace norv

// Building a game file from cached chunks and putting it in place.
#pragma once

#include "common/chunk_cache.h"
#include "common/env.h"
#include "release/records.h"

namespace norv {

struct AssemblyPlaces {
  Path cacheDir;  // the chunk cache
  Path stageDir;  // staging files mirror the game tree below it
  Path gameDir;   // destinations are relative to it; empty means the working folder
};

// Assembles `fe` from its chunks into `stageDir`/<path>.part, checks the digest and moves the
// result onto the game file. Chunks missing from the cache are fetched with `download`. When the
// digest differs, the chunks the file used are checked one by one, damaged ones are removed and
// fetched again, and the file is assembled once more; a second mismatch fails with
// "file <manifest path> hash mismatch". Main thread only.
Error assembleAndReplace(Env& env, const AssemblyPlaces& places, const FileEntry& fe,
                         const ChunkDownloader& download);

}  // namespace norv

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

// Builds the game file `fe` from its chunks and puts it in place of the old one.
//
// The chunks are copied in list order, in one pass each, into the staging file
// `stageDir`/<fe.Path in host form>.part (its folders are created) while a SHA-256 runs over
// the same bytes. A chunk whose cache path (below `cacheDir`) has no status is fetched with
// `download` first; chunks are opened with openWithRetry (20 tries from 25 ms). When the digest
// text equals `fe.SHA256`, the staging file is closed, the old game file at `gameDir`/<fe.Path in
// host form> is removed (retryRemove, 30 tries from 50 ms, result ignored), the destination's
// folders are created and the staging file is renamed onto it (retryRename, 30 tries from 50 ms,
// copying when the folders lie on different drives).
//
// When the digest differs, each distinct chunk of the file is hashed in the cache; damaged ones
// are removed and fetched again with `download`, and the file is assembled once more. If no
// chunk was damaged, or the second assembly differs too, the result is
// "file <fe.Path as written> hash mismatch".
//
// Every other failure returns the failing operation's error unchanged. A failure after the
// staging file was created closes and removes it; the old game file is untouched by every failure
// before its removal. A path or chunk digest that fails checkManifestPath or checkChunkDigest
// (common/manifest_names.h) is refused with their error before any file is touched. Memory use is one 1 MiB copy buffer. Main thread only.
Error assembleAndReplace(Env& env, const AssemblyPlaces& places, const FileEntry& fe,
                         const ChunkDownloader& download);

}  // namespace norv

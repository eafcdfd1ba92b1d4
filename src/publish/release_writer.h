// Publishing one release into a release folder: chunks, the signed manifest, the fallback pair
// and the index, in an order that never lets a client see a name before its file exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/env.h"
#include "release/chunking.h"

namespace norv::publish {

struct ReleaseOptions {
  std::string version;      // checked with checkVersion
  Path gameDir;             // folder to publish
  Path releaseDir;          // the server's root folder; created when missing
  std::string selfPath;     // manifest path of the updater's own program file, or empty
  std::string selfVersion;  // "version" of the self record
  std::string appId;        // "app_id"
  // "created_at" of the manifest and of the index entry; empty: that of the signed manifest an
  // interrupted run of this version left, else the time now (UTC).
  std::string createdAt;
  unsigned workers = 0;     // threads cutting and hashing files; 0 means one per core
  ChunkLimits chunking = kReleaseChunkLimits;  // how files are cut (checked with checkChunking)
};

// Fails with "bad chunk sizes <min>:<avg>:<max>: ..." unless 0 < min <= avg <= max <= 64 MiB and
// avg is a power of two: the limits that every updater reading the manifest can cut with.
Error checkChunking(const ChunkLimits& limits);

// Reads "MIN:AVG:MAX", each a number of bytes with an optional K or M (KiB, MiB) after it, as in
// "64K:256K:1M"; checked with checkChunking.
Result<ChunkLimits> parseChunkSizes(std::string_view text);

struct ReleaseSummary {
  size_t files = 0;
  uint64_t totalBytes = 0;
  size_t chunksWritten = 0;  // distinct chunks this release added to the folder
  uint64_t bytesWritten = 0;
  size_t chunksReused = 0;  // distinct chunks that were there already, with the right content
  // Chunk files that were there with other content than their name's digest and were rewritten,
  // sorted; their number is the third count of the chunks.
  std::vector<Path> repairedChunks;
  // The release the index named as latest before this one, or empty for the first release.
  std::string previousVersion;
  // What the updater of a client on previousVersion fetches: the distinct chunks of the files that
  // differ from previousVersion (the updater's own files excluded), with an empty chunk cache...
  size_t updateChunks = 0;
  uint64_t updateBytes = 0;
  // ...and with a cache that already holds every chunk of previousVersion.
  uint64_t updateBytesCached = 0;
};

// Progress counters the caller may read from another thread while publishRelease runs.
struct ReleaseProgress {
  std::atomic<uint64_t> totalBytes{0};  // set once the game folder has been listed
  std::atomic<uint64_t> doneBytes{0};   // bytes cut, hashed and stored so far
};

// Publishes `options.gameDir` as release `options.version` into `options.releaseDir`, signed with
// the 32-byte Ed25519 seed `privateKey`. Writes each missing chunk as chunks/<ab>/<digest>; an
// existing chunk file is read, and reused when it holds exactly that chunk or rewritten (listed in
// repairedChunks) when it holds anything else. Then writes manifest-V.json and manifest-V.sig,
// then manifest.json and manifest.sig, then index.json with V as latest and appended to releases;
// every file goes to a temporary name, is flushed to disk and renamed into place, so that a
// player sees the folder at the previous release or at the new one and never in between.
//
// Refuses a bad version, a version that the index lists, an unreadable index, a second publisher
// working on the same folder, and the game folder errors of listGameFiles (names that some
// player's file system cannot hold among them); the game folder is listed before the release
// folder is created or written to, so its errors leave the release folder as it was.
//
// A run that was stopped (killed, or a failure) is completed by running it again: under the
// folder's lock the temporary files of earlier runs (findLeftovers) are removed first; a manifest
// of V that no index names is rewritten when it has no valid signature, and kept when it is
// signed and the same as the one this run makes (its created_at is taken when `createdAt` is
// empty); a signed one with other content is refused as "version V already exists: <path>", since
// players reading the fallback pair may have seen it. On failure the index is unchanged and no
// temporary file is left; chunks written before the failure stay (they are valid and reused by
// the next attempt). `progress` may be null. Call from one thread; it starts its own workers.
Result<ReleaseSummary> publishRelease(Env& env, const ReleaseOptions& options, const std::string& privateKey,
                                      ReleaseProgress* progress = nullptr);

// The temporary files that runs of the publisher left in `releaseDir` (its root and the chunk
// folders) when they were killed: names that createTempBeside gives ("<name>.<token>.part"), and
// those of publishers before (".<name>.<pid>.<n>.tmp"); only the publisher writes either there.
// Links are not followed. Sorted.
std::vector<Path> findLeftovers(Env& env, const Path& releaseDir);

// Writes `data` to `path` atomically: replaceFileWith, flushed to the disk before the rename (a
// release file is served for years; a power cut must not leave it empty under its final name).
Error replaceFile(Env& env, const Path& path, std::string_view data);

}  // namespace norv::publish

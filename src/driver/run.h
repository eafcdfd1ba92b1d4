// One update pass: fetch and authenticate the manifest, find the files that differ, fetch their
// missing chunks and put the new files in place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/env.h"
#include "driver/file_check.h"
#include "driver/work_areas.h"
#include "placement/local_chunks.h"
#include "release/records.h"
#include "transfer/http_client.h"

namespace norv {

// Everything a run depends on; runConfig() gives the process's own.
struct RunConfig {
  Env* env = nullptr;
  HttpClient* http = nullptr;
  std::string baseURL;
  std::string pubKey;          // base64 text of the Ed25519 key
  std::string displayHost;     // shown after "Base : "
  std::string updaterVersion;  // shown after "This updater version:"
  int parallel = 6;
  WorkAreas areas;
  Path gameDir;                  // manifest paths are relative to it; empty means the working folder
  Path exePath;                  // the running updater: locks the game folder; never replaced; empty for none
  bool reuseLocalChunks = true;  // take needed chunks from the player's files before downloading
};

// The file in `tempRoot` that an update holds locked while it runs.
inline constexpr char kRunLockName[] = "update.lock";
// The file in `tempRoot` that records the temporary copies made beside game files (CopyRecord).
inline constexpr char kCopyRecordName[] = "copies.record";

// The build settings, the real host and the shared HTTP client.
RunConfig runConfig();

// Runs one update pass and returns the first error met, unchanged. Main thread only.
Error run(const RunConfig& config);
inline Error run() { return run(runConfig()); }

// The entries of `manifest` that are not skipped (the updater's own files, by name, and `self`, the
// identity of the running updater, whatever name leads to it) and whose local copy differs. Fails
// with `unsafe file path in manifest: "<path>"` before hashing anything when an entry's path is
// not one that isSafeManifestPath accepts.
// With `upToDate`, the entries whose local copy matches are added to it, in manifest order; with
// `oldPieces`, the piece lengths of the local copies that the check cut (see
// CheckOptions::cutWhenSizeDiffers), by index in the result.
// The files are hashed as checkFiles does, with `check`'s workers and progress; `onDiffering`,
// when set, is told of each entry that differs (and is not `self`) as soon as it is checked, in
// the order of completion, on the calling thread.
using DifferingHook = std::function<void(const FileEntry& entry, const FileVerdict& verdict)>;
Result<std::vector<FileEntry>> selectDifferingFiles(Env& env, const Manifest& manifest, const Path& gameDir,
                                                    const std::optional<FileId>& self = std::nullopt,
                                                    std::vector<const FileEntry*>* upToDate = nullptr,
                                                    const CheckOptions& check = {},
                                                    std::map<size_t, std::vector<uint32_t>>* oldPieces = nullptr,
                                                    const DifferingHook& onDiffering = {});

// The progress line of the file check: "Checking files: 1234/5678 (2.1 GB/s)".
std::string formatCheckProgress(const CheckProgress& progress);
// The progress line while chunks are taken from the player's files, in decimal megabytes:
// "Reusing local chunks: 312/619 MB (850.3 MB/s)".
std::string formatReuseProgress(const LocalChunkProgress& progress);

// Test seams, null in the product; a test build of the updater installs them to raise faults
// inside the run. runHookForTesting is called with the manifest's version right after it has been
// printed; runEnvForTesting, when set, gives the Env that runConfig() hands the run, wrapping the
// real one.
extern void (*runHookForTesting)(const std::string& remoteVersion);
extern Env& (*runEnvForTesting)(Env& real);

}  // namespace norv

// Getting the changed files of a release in place: their chunks fetched from the moment the check
// finds the first changed file, each file staged as soon as its chunks are at hand, and all of
// them put in place once every one is staged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/file_check.h"
#include "driver/run.h"
#include "placement/stager.h"
#include "release/records.h"
#include "transfer/prefetch.h"

namespace norv {

// The digests of the chunks of `needs` missing from the cache at `cacheDir`, leaving out those in
// `skip`. Fails with `bad chunk digest in manifest: "<digest>"` for a digest that could not name
// a cache file.
Result<std::unordered_set<std::string>> collectMissingChunks(Env& env, const std::vector<FileEntry>& needs,
                                                             const Path& cacheDir,
                                                             const std::unordered_set<std::string>* skip = nullptr);

// The most bytes that the answer for each chunk of `needs` may have (chunkAnswerLimit of its
// largest listed size), by digest text.
std::unordered_map<std::string, uint64_t> chunkAnswerLimits(const std::vector<FileEntry>& needs);

// One run's installation of the changed files. Its lines and errors are those of doing the steps
// one after the other: "Prefetch chunks: N" once the check and the search of the player's files
// are done, the progress of the downloads, then "update: <path>" for each changed file in
// manifest order. Main thread only.
class Installer {
 public:
  Installer(Env& env, const RunConfig& config, const Manifest& manifest);
  ~Installer();  // downloads and staging under way end; staging files not placed are removed
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Told, while the check goes on, of a file that differs: queues those of its chunks that
  // neither the cache nor the player's files can give. Does nothing for a file with a chunk
  // digest that is not one (the run fails on it once the check is done).
  void differs(const FileEntry& fe, const FileVerdict& verdict);

  // Once the check is done: takes what the player's files hold of the rest (`upToDate` and the
  // old versions of `needs`, `oldPieces` by index in `needs`), fetches what is still missing,
  // and puts `needs` in place. The first error in the order of the steps is returned: a bad
  // digest, then a download, then the first changed file (in manifest order) that could not be
  // staged or placed. When a download fails or a file cannot be staged, no game file is touched.
  Error install(const std::vector<FileEntry>& needs, std::vector<const FileEntry*> upToDate,
                const std::map<size_t, std::vector<uint32_t>>& oldPieces);

 private:
  void prepare();
  void queue(const std::string& hash);
  bool reusable(const FileEntry& fe, const Chunk& chunk, const FileVerdict& verdict);
  Error download(const std::string& hash);
  // Lets the answer for `hash` have up to `maxBytes` (the largest of the limits given so far).
  void allowAnswer(const std::string& hash, uint64_t maxBytes);

  Env& env_;
  const RunConfig& config_;
  const Manifest& manifest_;
  const bool reuse_;  // the player's files may give chunks (takeChunksFromLocalFiles)
  bool prepared_ = false;

  std::unordered_set<std::string> queued_;
  std::unordered_map<uint64_t, uint32_t> listings_;  // files listing a chunk, by hash of its digest
  bool listed_ = false;                              // listings_ is filled (on first need)
  std::mutex limitsMu_;
  std::unordered_map<std::string, uint64_t> limits_;  // under limitsMu_

  // Declared in this order so that the downloads end before the stager they report to.
  std::unique_ptr<Stager> stager_;
  std::unique_ptr<ChunkPrefetch> prefetch_;
};

}  // namespace norv

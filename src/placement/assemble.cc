#include "placement/assemble.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "release/names.h"

namespace norv {

namespace {

constexpr size_t kCopyBufferSize = size_t{1} << 20;

constexpr int kChunkOpenAttempts = 20;
constexpr Millis kChunkOpenPause{25};
constexpr int kReplaceAttempts = 30;
constexpr Millis kReplacePause{50};
constexpr int kCleanUpAttempts = 10;
constexpr Millis kCleanUpPause{50};

struct Job {
  Env& env;
  const FileEntry& fe;
  const ChunkDownloader& download;
  std::vector<Path> chunkPaths;  // parallel to fe.Chunks
  Path stageTarget;              // the staging files of this game file are named after it
  Path stage;                    // the current staging file
  Path dest;
  std::span<char> buf;
};

Error fetchChunk(const Job& job, const std::string& hash) {
  if (!job.download) return Error::make("chunk " + hash + " is not in the cache", ErrorKind::kNotFound);
  return job.download(hash);
}

// Clean-up after a failure once the staging file is closed.
void removeStage(const Job& job) { (void)retryRemove(job.env, job.stage, kCleanUpAttempts, kCleanUpPause); }

// Clean-up after a failure while the staging file is open.
void discardStage(const Job& job, File& stage) {
  (void)stage.close();
  removeStage(job);
}

// Appends chunk `i` to `stage` and `digest` in one pass, fetching it first when the cache lacks
// it. The chunk file is closed on every path.
Error appendChunk(const Job& job, size_t i, File& stage, Sha256& digest) {
  const Path& chunkPath = job.chunkPaths[i];
  if (!job.env.stat(chunkPath).ok()) {
    if (Error err = fetchChunk(job, job.fe.Chunks[i].SHA256.str())) return err;
  }
  auto chunk = openWithRetry(job.env, chunkPath, kChunkOpenAttempts, kChunkOpenPause);
  if (!chunk.ok()) return chunk.error();
  Error err = forEachBlock(**chunk, job.buf, [&](std::string_view block) {
    if (Error writeErr = stage.write(block)) return writeErr;
    digest.update(block);
    return Error();
  });
  (void)(*chunk)->close();
  return err;
}

enum class Staged { kMatch, kMismatch };

// Creates the staging file of `job` (its path in `job.stage`).
Result<std::unique_ptr<File>> openStage(Job& job) {
  auto opened = createTempBeside(job.env, job.stageTarget);
  if (!opened.ok()) return opened.error();
  job.stage = opened->path;
  return std::move(opened->file);
}

// Compares the digest of a staging file that holds every chunk. kMatch leaves it complete and
// closed; kMismatch and every error leave no staging file behind.
Result<Staged> completeStage(Job& job, File& stage, Sha256& digest) {
  if (digest.finishHex() != job.fe.SHA256) {
    discardStage(job, stage);
    return Staged::kMismatch;
  }
  // The rename that later puts this file in place would otherwise start its write-out (ext4 does
  // so for a rename that replaces a file), so that the placement, while the game folder holds old
  // and new files side by side, waits for the disk; started now, the writing overlaps the downloads.
  stage.startWriteback();
  if (Error err = stage.close()) {
    removeStage(job);
    return err;
  }
  return Staged::kMatch;
}

// The digest text of the cached file at `path`, read through `buf`.
Result<std::string> cachedDigest(const Job& job, const Path& path) {
  auto file = openWithRetry(job.env, path, kChunkOpenAttempts, kChunkOpenPause);
  if (!file.ok()) return file.error();
  Sha256 digest;
  Error err = forEachBlock(**file, job.buf, [&](std::string_view block) {
    digest.update(block);
    return Error();
  });
  (void)(*file)->close();
  if (err) return err;
  return digest.finishHex();
}

// Cached chunks are trusted on the normal path, so a chunk damaged on disk (say, cut short by a
// power loss) would fail this file on every later run. After a mismatch, checks each distinct
// chunk of the file, removes the damaged ones and fetches them again. Returns whether any chunk
// was replaced.
Result<bool> replaceDamagedChunks(const Job& job) {
  std::unordered_set<std::string> seen;
  bool replaced = false;
  for (size_t i = 0; i < job.chunkPaths.size(); ++i) {
    const std::string hash = job.fe.Chunks[i].SHA256.str();
    if (!seen.insert(hash).second) continue;
    auto actual = cachedDigest(job, job.chunkPaths[i]);
    if (actual.ok() && *actual == hash) continue;
    if (!actual.ok() && !actual.error().is(ErrorKind::kNotFound)) return actual.error();
    if (Error err = retryRemove(job.env, job.chunkPaths[i], kCleanUpAttempts, kCleanUpPause)) return err;
    if (Error err = fetchChunk(job, hash)) return err;
    replaced = true;
  }
  return replaced;
}

}  // namespace

struct StagingBuild::State {
  State(Env& env, const FileEntry& fe, const ChunkDownloader& download) : job{env, fe, download, {}, {}, {}, {}, {}} {}
  Job job;
  std::unique_ptr<char[]> buf;
  std::unique_ptr<File> stage;  // open while chunks are appended
  std::optional<Sha256> digest;  // of the chunks appended to `stage`
  size_t next = 0;
};

StagingBuild::StagingBuild(std::unique_ptr<State> state) : state_(std::move(state)) {}

StagingBuild::~StagingBuild() {
  if (state_ && state_->stage) discardStage(state_->job, *state_->stage);
}

Result<std::unique_ptr<StagingBuild>> StagingBuild::begin(Env& env, const AssemblyPlaces& places, const FileEntry& fe,
                                                          const ChunkDownloader& download) {
  // The run checks these before anything is fetched; an assembly on its own must not trust them either.
  if (Error err = checkManifestPath(fe.Path)) return err;

  auto state = std::make_unique<State>(env, fe, download);
  Job& job = state->job;
  job.chunkPaths.reserve(fe.Chunks.size());
  for (const Chunk& chunk : fe.Chunks) {
    const std::string hash = chunk.SHA256.str();
    if (Error err = checkChunkDigest(hash)) return err;
    job.chunkPaths.push_back(chunkCachePath(places.cacheDir, hash));
  }
  const std::string hostPath = toHostPath(fe.Path);
  job.dest = joinPath(places.gameDir, hostPath);
  job.stageTarget = joinPath(places.stageDir, hostPath);

  if (Error err = ensureDir(env, parentPath(job.stageTarget))) return err;

  // One copy buffer for the whole build bounds the memory, whatever the file's size.
  state->buf.reset(new char[kCopyBufferSize]);
  job.buf = {state->buf.get(), kCopyBufferSize};

  auto build = std::unique_ptr<StagingBuild>(new StagingBuild(std::move(state)));
  if (Error err = build->restart()) return err;
  return build;
}

Error StagingBuild::restart() {
  State& s = *state_;
  auto stage = openStage(s.job);
  if (!stage.ok()) return stage.error();
  s.stage = std::move(*stage);
  s.digest.emplace();
  s.next = 0;
  return {};
}

size_t StagingBuild::appended() const { return state_->next; }

bool StagingBuild::complete() const { return state_->next == state_->job.chunkPaths.size(); }

Error StagingBuild::appendNext() {
  State& s = *state_;
  if (Error err = appendChunk(s.job, s.next, *s.stage, *s.digest)) {
    discardStage(s.job, *s.stage);
    s.stage.reset();
    return err;
  }
  ++s.next;
  return {};
}

Result<bool> StagingBuild::appendRestAndCompare() {
  State& s = *state_;
  while (!complete()) {
    if (Error err = appendNext()) return err;
  }
  std::unique_ptr<File> stage = std::move(s.stage);
  auto staged = completeStage(s.job, *stage, *s.digest);
  if (!staged.ok()) return staged.error();
  return *staged == Staged::kMatch;
}

Result<StagedFile> StagingBuild::finish() {
  Job& job = state_->job;
  auto matched = appendRestAndCompare();
  if (!matched.ok()) return matched.error();
  if (!*matched) {
    auto replaced = replaceDamagedChunks(job);
    if (!replaced.ok()) return replaced.error();
    if (*replaced) {
      // Once more from the first chunk, into a new staging file.
      if (Error err = restart()) return err;
      matched = appendRestAndCompare();
      if (!matched.ok()) return matched.error();
    }
    if (!*matched) return Error::make("file " + job.fe.Path + " hash mismatch");
  }
  return StagedFile{job.stage, job.dest};
}

Result<StagedFile> stageGameFile(Env& env, const AssemblyPlaces& places, const FileEntry& fe,
                                 const ChunkDownloader& download) {
  auto build = StagingBuild::begin(env, places, fe, download);
  if (!build.ok()) return build.error();
  return (*build)->finish();
}

Error placeStagedFile(Env& env, const AssemblyPlaces& places, const StagedFile& staged) {
  // The rename replaces the old file in one step, so that the game folder always holds either
  // the old file or the new one; a file that another program holds is waited for by its retries.
  if (Error err = ensureDir(env, parentPath(staged.dest))) {
    discardStagedFile(env, staged);
    return err;
  }
  if (Error err = retryRename(env, staged.stage, staged.dest, kReplaceAttempts, kReplacePause, places.copies)) {
    discardStagedFile(env, staged);
    return err;
  }
  return {};
}

void discardStagedFile(Env& env, const StagedFile& staged) {
  (void)retryRemove(env, staged.stage, kCleanUpAttempts, kCleanUpPause);
}

Error assembleAndReplace(Env& env, const AssemblyPlaces& places, const FileEntry& fe, const ChunkDownloader& download) {
  auto staged = stageGameFile(env, places, fe, download);
  if (!staged.ok()) return staged.error();
  return placeStagedFile(env, places, *staged);
}

}  // namespace norv

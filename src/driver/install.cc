#include "driver/install.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "common/console_out.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/temp_file.h"
#include "host/process.h"
#include "placement/copy_record.h"
#include "placement/local_chunks.h"
#include "release/chunk_cache.h"
#include "release/chunking.h"
#include "release/names.h"
#include "transfer/chunk_download.h"

namespace norv {

Result<std::unordered_set<std::string>> collectMissingChunks(Env& env, const std::vector<FileEntry>& needs,
                                                             const Path& cacheDir,
                                                             const std::unordered_set<std::string>* skip) {
  std::unordered_set<std::string> need;
  for (const FileEntry& fe : needs) {
    for (const Chunk& c : fe.Chunks) {
      std::string hash = c.SHA256.str();
      if (Error err = checkChunkDigest(hash)) return err;
      if (skip != nullptr && skip->count(hash) != 0) continue;
      if (!env.stat(chunkCachePath(cacheDir, hash)).ok()) need.insert(std::move(hash));
    }
  }
  return need;
}

std::unordered_map<std::string, uint64_t> chunkAnswerLimits(const std::vector<FileEntry>& needs) {
  std::unordered_map<std::string, uint64_t> limits;
  for (const FileEntry& fe : needs) {
    for (const Chunk& c : fe.Chunks) {
      uint64_t& limit = limits[c.SHA256.str()];
      limit = std::max(limit, chunkAnswerLimit(c.Size));
    }
  }
  return limits;
}

namespace {

uint64_t listingKey(std::string_view hash) { return std::hash<std::string_view>{}(hash); }

bool reusesLocalChunks(const RunConfig& config, const Manifest& manifest) {
  return config.reuseLocalChunks && manifest.Chunking && chunkLimitsOf(*manifest.Chunking).has_value();
}

}  // namespace

Installer::Installer(Env& env, const RunConfig& config, const Manifest& manifest)
    : env_(env), config_(config), manifest_(manifest), reuse_(reusesLocalChunks(config, manifest)) {}

Installer::~Installer() {
  prefetch_.reset();  // before the stager that it reports arrivals to
  stager_.reset();
}

// Made ready when the first chunk is queued or at install(), whichever comes first.
void Installer::prepare() {
  if (prepared_) return;
  prepared_ = true;
  // Temporary files that an interrupted run left in the work areas; no other updater uses them
  // while the lock is held.
  sweepTemps(env_, config_.areas.stageDir);
  sweepTemps(env_, config_.areas.cacheDir);
  stager_ = std::make_unique<Stager>(
      env_, AssemblyPlaces{config_.areas.cacheDir, config_.areas.stageDir, config_.gameDir, nullptr},
      [this](const std::string& hash) { return download(hash); });
}

void Installer::allowAnswer(const std::string& hash, uint64_t maxBytes) {
  std::lock_guard lock(limitsMu_);
  uint64_t& limit = limits_[hash];
  limit = std::max(limit, maxBytes);
}

Error Installer::download(const std::string& hash) {
  uint64_t maxBytes = kUnlistedChunkMaxBytes;
  {
    std::lock_guard lock(limitsMu_);
    if (auto limit = limits_.find(hash); limit != limits_.end()) maxBytes = limit->second;
  }
  const ChunkSource source{&env_, config_.http, config_.baseURL, config_.areas.cacheDir};
  return downloadChunkToCache(source, hash, maxBytes).error();
}

void Installer::queue(const std::string& hash) {
  if (!prefetch_) {
    PrefetchOptions options;
    options.parallel = config_.parallel;
    prefetch_ = std::make_unique<ChunkPrefetch>([this](const std::string& h) { return download(h); }, options,
                                                [this](const std::string& h) { stager_->arrived(h); });
  }
  prefetch_->add(hash);
}

// Whether the player's files might hold `chunk` of the changed file `fe`: its old version when
// that was not cut or has a piece of the chunk's length, another listed file when one lists it.
bool Installer::reusable(const FileEntry& fe, const Chunk& chunk, const FileVerdict& verdict) {
  if (!reuse_) return false;
  if (!listed_) {
    for (const FileEntry& entry : manifest_.Files) {
      for (const Chunk& c : entry.Chunks) ++listings_[listingKey(c.SHA256.str())];
    }
    listed_ = true;
  }
  const std::string hash = chunk.SHA256.str();
  if (const auto listed = listings_.find(listingKey(hash)); listed != listings_.end() && listed->second > 1) {
    const auto inThisFile = static_cast<uint32_t>(
        std::count_if(fe.Chunks.begin(), fe.Chunks.end(), [&](const Chunk& c) { return c.SHA256 == hash; }));
    if (listed->second > inThisFile) return true;
  }
  if (!verdict.read) return false;
  if (verdict.pieces == nullptr) return true;
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(chunk.Size, 0));
  return std::find(verdict.pieces->begin(), verdict.pieces->end(), size) != verdict.pieces->end();
}

void Installer::differs(const FileEntry& fe, const FileVerdict& verdict) {
  for (const Chunk& c : fe.Chunks) {
    if (checkChunkDigest(c.SHA256.str())) return;
  }
  prepare();
  for (const Chunk& c : fe.Chunks) {
    std::string hash = c.SHA256.str();
    if (queued_.count(hash) != 0 || reusable(fe, c, verdict)) continue;
    if (env_.stat(chunkCachePath(config_.areas.cacheDir, hash)).ok()) continue;
    allowAnswer(hash, chunkAnswerLimit(c.Size));
    queue(hash);
    queued_.insert(std::move(hash));
  }
}

Error Installer::install(const std::vector<FileEntry>& needs, std::vector<const FileEntry*> upToDate,
                         const std::map<size_t, std::vector<uint32_t>>& oldPieces) {
  prepare();
  auto need = collectMissingChunks(env_, needs, config_.areas.cacheDir, &queued_);
  if (!need.ok()) return need.error();
  if (reuse_) {
    LocalChunkSources local{&manifest_, {}, {}, std::move(upToDate), config_.gameDir, config_.areas.cacheDir};
    for (size_t i = 0; i < needs.size(); ++i) {
      local.changed.push_back(&needs[i]);
      const auto cut = oldPieces.find(i);
      local.changedPieces.push_back(cut != oldPieces.end() ? &cut->second : nullptr);
    }
    // Reading the old versions again can take as long as the check on a large update: a line
    // on a console says what goes on.
    TransientLine reusing;
    if (reusing.enabled()) {
      local.onProgress = [&](const LocalChunkProgress& progress) { reusing.show(formatReuseProgress(progress)); };
    }
    (void)takeChunksFromLocalFiles(env_, local, *need);
    reusing.clear();
  }
  for (const auto& [hash, limit] : chunkAnswerLimits(needs)) allowAnswer(hash, limit);

  stager_->start(needs, [&](const std::string& hash) { return queued_.count(hash) != 0 || need->count(hash) != 0; });
  const size_t total = queued_.size() + need->size();
  if (total != 0) {
    printLine({"Prefetch chunks:", std::to_string(total)});
    for (const std::string& hash : *need) queue(hash);
    prefetch_->showProgress(static_cast<int64_t>(total));
    if (Error err = prefetch_->finish()) {
      // The stager reads `needs`, which the caller may free as soon as this returns.
      stager_.reset();
      return err;
    }
  }

  std::vector<Result<StagedFile>> staged = stager_->finish();
  // A file that could not be staged fails the run before any file is placed; the lines up to it
  // come as they would if each file were built and placed in turn.
  const auto failed = std::find_if(staged.begin(), staged.end(), [](const auto& s) { return !s.ok(); });
  if (failed != staged.end()) {
    const auto failedAt = static_cast<size_t>(failed - staged.begin());
    for (size_t i = 0; i <= failedAt; ++i) printLine({"update:", needs[i].Path});
    for (auto& s : staged) {
      if (s.ok()) discardStagedFile(env_, *s);
    }
    return failed->error();
  }
  CopyRecord copies(env_, joinPath(config_.areas.tempRoot, kCopyRecordName), absolutePath);
  const AssemblyPlaces places{config_.areas.cacheDir, config_.areas.stageDir, config_.gameDir, &copies};
  for (size_t i = 0; i < staged.size(); ++i) {
    printLine({"update:", needs[i].Path});
    if (Error err = placeStagedFile(env_, places, *staged[i])) {
      for (size_t rest = i + 1; rest < staged.size(); ++rest) discardStagedFile(env_, *staged[rest]);
      return err;
    }
  }
  return {};
}

}  // namespace norv

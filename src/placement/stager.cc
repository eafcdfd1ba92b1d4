#include "placement/stager.h"

#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

namespace norv {

namespace {

uint64_t chunkKey(std::string_view hash) { return std::hash<std::string_view>{}(hash); }

}  // namespace

Stager::Stager(Env& env, AssemblyPlaces places, ChunkDownloader download)
    : env_(env), places_(std::move(places)), download_(std::move(download)) {}

Stager::~Stager() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  stream_.reset();  // removes the staging file of a build under way
  if (taken_) return;
  for (auto& outcome : outcomes_) {
    if (outcome && outcome->ok()) discardStagedFile(env_, **outcome);
  }
}

void Stager::arrived(const std::string& hash) {
  const uint64_t key = chunkKey(hash);
  std::lock_guard lock(mu_);
  if (files_ == nullptr) {
    early_.insert(key);
    return;
  }
  const auto waiting = waiting_.find(key);
  if (waiting == waiting_.end()) return;
  bool wake = false;
  for (uint32_t file : waiting->second) {
    --missing_[file];
    if (file == streamFile_ || (streamFile_ == kNoFile && file >= streamCursor_ &&
                                (*files_)[file].Chunks.size() >= kStreamFromChunks)) {
      // The streamed file may take its next chunk, or a large file may begin; the streamed file
      // is never queued as ready.
      wake = true;
    }
    if (file != streamFile_ && missing_[file] == 0 && !outcomes_[file]) {
      ready_.push_back(file);
      wake = true;
    }
  }
  waiting_.erase(waiting);
  // Only the staging threads wait for chunks.
  if (wake) changed_.notify_all();
}

void Stager::start(const std::vector<FileEntry>& files, const std::function<bool(const std::string&)>& pending) {
  {
    std::lock_guard lock(mu_);
    files_ = &files;
    missing_.assign(files.size(), 0);
    outcomes_.assign(files.size(), std::nullopt);
    for (uint32_t i = 0; i < files.size(); ++i) {
      for (const Chunk& chunk : files[i].Chunks) {
        const std::string hash = chunk.SHA256.str();
        const uint64_t key = chunkKey(hash);
        if (early_.count(key) != 0 || !pending(hash)) continue;
        std::vector<uint32_t>& waiters = waiting_[key];
        if (!waiters.empty() && waiters.back() == i) continue;  // a chunk that the file lists twice
        waiters.push_back(i);
        ++missing_[i];
      }
      if (missing_[i] == 0) ready_.push_back(i);
    }
    early_.clear();
  }
  try {
    thread_ = std::thread([this] { work(true); });
  } catch (const std::system_error&) {
    // No thread: finish() stages every file on the calling thread.
  }
}

void Stager::handled(uint32_t file, Result<StagedFile> outcome) {
  outcomes_[file] = std::move(outcome);
  ++handled_;
  changed_.notify_all();
}

bool Stager::streamCanAdvance() {
  const std::vector<FileEntry>& files = *files_;
  if (streamFile_ == kNoFile) {
    if (draining_) return false;  // finish() has queued every file that waits
    // Files before the cursor are handled, queued, or too small to stream.
    while (streamCursor_ < files.size() && (missing_[streamCursor_] == 0 || outcomes_[streamCursor_] ||
                                            files[streamCursor_].Chunks.size() < kStreamFromChunks)) {
      ++streamCursor_;
    }
    if (streamCursor_ == files.size()) return false;
    const std::string first = files[streamCursor_].Chunks.front().SHA256.str();
    return waiting_.count(chunkKey(first)) == 0;
  }
  if (draining_ || stream_->complete()) return true;
  const std::string next = files[streamFile_].Chunks[stream_->appended()].SHA256.str();
  return waiting_.count(chunkKey(next)) == 0;
}

void Stager::advanceStream(std::unique_lock<std::mutex>& lock) {
  if (streamFile_ == kNoFile) {
    streamFile_ = streamCursor_;
    lock.unlock();
    auto build = StagingBuild::begin(env_, places_, (*files_)[streamFile_], download_);
    lock.lock();
    if (build.ok()) {
      stream_ = std::move(*build);
    } else {
      handled(streamFile_, build.error());
      streamFile_ = kNoFile;
    }
    return;
  }
  const bool last = draining_ || stream_->complete();
  lock.unlock();
  std::optional<Result<StagedFile>> outcome;
  if (last) {
    outcome = stream_->finish();
  } else if (Error err = stream_->appendNext()) {
    outcome = std::move(err);
  }
  if (outcome) stream_.reset();
  lock.lock();
  if (outcome) {
    handled(streamFile_, std::move(*outcome));
    streamFile_ = kNoFile;
  }
}

void Stager::work(bool streams) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stopping_ || !ready_.empty() || handled_ == outcomes_.size() || (streams && streamCanAdvance());
    });
    if (stopping_) return;
    if (!ready_.empty()) {
      const uint32_t file = ready_.front();
      ready_.pop_front();
      lock.unlock();
      Result<StagedFile> outcome = stageGameFile(env_, places_, (*files_)[file], download_);
      lock.lock();
      handled(file, std::move(outcome));
    } else if (streams && streamCanAdvance()) {
      advanceStream(lock);
    } else {
      return;  // every file is handled
    }
  }
}

std::vector<Result<StagedFile>> Stager::finish() {
  std::unique_lock lock(mu_);
  // Every download has ended: a file still waiting waits for nothing that will come. The streamed
  // file is the staging thread's to end.
  draining_ = true;
  for (uint32_t i = 0; i < missing_.size(); ++i) {
    if (missing_[i] != 0 && i != streamFile_ && !outcomes_[i]) {
      missing_[i] = 0;
      ready_.push_back(i);
    }
  }
  waiting_.clear();
  changed_.notify_all();
  // The caller has nothing else to do: it stages files beside the staging thread (or alone, when
  // that thread could not be started) until every file is handled.
  lock.unlock();
  work(false);
  lock.lock();
  stopping_ = true;
  changed_.notify_all();
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  taken_ = true;
  std::vector<Result<StagedFile>> outcomes;
  outcomes.reserve(outcomes_.size());
  for (auto& outcome : outcomes_) outcomes.push_back(std::move(*outcome));
  return outcomes;
}

}  // namespace norv

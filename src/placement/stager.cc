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
  if (!started_) early_.insert(key);
  const auto waiting = waiting_.find(key);
  if (waiting == waiting_.end()) return;
  bool wake = false;
  for (uint32_t file : waiting->second) {
    --missing_[file];
    if (file == streamFile_ || (streamFile_ == kNoFile && file >= streamCursor_ &&
                                files_[file]->Chunks.size() >= kStreamFromChunks)) {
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

uint32_t Stager::addLocked(const FileEntry& fe, const std::function<bool(const std::string&)>& pending) {
  const auto index = static_cast<uint32_t>(files_.size());
  files_.push_back(&fe);
  missing_.push_back(0);
  outcomes_.emplace_back();
  for (const Chunk& chunk : fe.Chunks) {
    const std::string hash = chunk.SHA256.str();
    const uint64_t key = chunkKey(hash);
    if (early_.count(key) != 0 || !pending(hash)) continue;
    std::vector<uint32_t>& waiters = waiting_[key];
    if (!waiters.empty() && waiters.back() == index) continue;  // a chunk that the file lists twice
    waiters.push_back(index);
    ++missing_[index];
  }
  if (missing_[index] == 0) ready_.push_back(index);
  return index;
}

void Stager::startThread() {
  if (threadTried_) return;
  threadTried_ = true;
  try {
    thread_ = std::thread([this] { work(true); });
  } catch (const std::system_error&) {
    // No thread: finish() stages every file on the calling thread.
  }
}

void Stager::add(const FileEntry& fe, const std::function<bool(const std::string&)>& pending) {
  {
    std::lock_guard lock(mu_);
    if (started_ || byPath_.count(fe.Path) != 0) return;
    byPath_.emplace(fe.Path, addLocked(fe, pending));
  }
  changed_.notify_all();
  startThread();
}

void Stager::start(const std::vector<FileEntry>& files, const std::function<bool(const std::string&)>& pending) {
  {
    std::lock_guard lock(mu_);
    order_.reserve(files.size());
    for (const FileEntry& fe : files) {
      const auto added = byPath_.find(fe.Path);
      order_.push_back(added != byPath_.end() ? added->second : addLocked(fe, pending));
    }
    started_ = true;
    early_.clear();
    byPath_.clear();
    ready_.insert(ready_.end(), deferred_.begin(), deferred_.end());
    deferred_.clear();
  }
  changed_.notify_all();
  startThread();
}

std::optional<Result<StagedFile>> Stager::unrepaired(Result<std::optional<StagedFile>> staged) {
  if (!staged.ok()) return Result<StagedFile>(staged.error());
  if (!*staged) return std::nullopt;
  return Result<StagedFile>(**staged);
}

void Stager::retryOnceStarted(uint32_t file) {
  if (started_) {
    ready_.push_back(file);
    changed_.notify_all();
  } else {
    deferred_.push_back(file);
  }
}

void Stager::handled(uint32_t file, Result<StagedFile> outcome) {
  outcomes_[file] = std::move(outcome);
  ++handled_;
  changed_.notify_all();
}

bool Stager::streamCanAdvance() {
  if (streamFile_ == kNoFile) {
    if (draining_) return false;  // finish() has queued every file that waits
    // Files before the cursor are handled, queued, or too small to stream.
    while (streamCursor_ < files_.size() && (missing_[streamCursor_] == 0 || outcomes_[streamCursor_] ||
                                             files_[streamCursor_]->Chunks.size() < kStreamFromChunks)) {
      ++streamCursor_;
    }
    if (streamCursor_ == files_.size()) return false;
    const std::string first = files_[streamCursor_]->Chunks.front().SHA256.str();
    return waiting_.count(chunkKey(first)) == 0;
  }
  if (draining_ || stream_->complete()) return true;
  const std::string next = files_[streamFile_]->Chunks[stream_->appended()].SHA256.str();
  return waiting_.count(chunkKey(next)) == 0;
}

void Stager::advanceStream(std::unique_lock<std::mutex>& lock) {
  if (streamFile_ == kNoFile) {
    streamFile_ = streamCursor_;
    const FileEntry& fe = *files_[streamFile_];  // files_ may grow while the lock is let go
    lock.unlock();
    auto build = StagingBuild::begin(env_, places_, fe, download_);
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
  const bool repair = started_;
  lock.unlock();
  std::optional<Result<StagedFile>> outcome;
  bool ended = last;
  if (last && repair) {
    outcome = stream_->finish();
  } else if (last) {
    outcome = unrepaired(stream_->finishUnrepaired());
  } else if (Error err = stream_->appendNext()) {
    outcome = std::move(err);
    ended = true;
  }
  if (ended) stream_.reset();
  lock.lock();
  if (ended) {
    if (outcome) {
      handled(streamFile_, std::move(*outcome));
    } else {
      retryOnceStarted(streamFile_);
    }
    streamFile_ = kNoFile;
  }
}

void Stager::work(bool streams) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stopping_ || !ready_.empty() || (started_ && handled_ == files_.size()) ||
             (streams && streamCanAdvance());
    });
    if (stopping_) return;
    if (!ready_.empty()) {
      const uint32_t file = ready_.front();
      ready_.pop_front();
      const FileEntry& fe = *files_[file];  // files_ may grow while the lock is let go
      const bool repair = started_;
      lock.unlock();
      std::optional<Result<StagedFile>> outcome;
      if (repair) {
        outcome = stageGameFile(env_, places_, fe, download_);
      } else if (auto build = StagingBuild::begin(env_, places_, fe, download_); !build.ok()) {
        outcome = build.error();
      } else {
        outcome = unrepaired((*build)->finishUnrepaired());
      }
      lock.lock();
      if (outcome) {
        handled(file, std::move(*outcome));
      } else {
        retryOnceStarted(file);
      }
    } else if (streams && streamCanAdvance()) {
      advanceStream(lock);
    } else if (started_ && handled_ == files_.size()) {
      return;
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
  outcomes.reserve(order_.size());
  for (uint32_t file : order_) {
    outcomes.push_back(std::move(*outcomes_[file]));
    outcomes_[file].reset();
  }
  // A file added before start() that its list lacks: nobody takes its staging.
  for (auto& outcome : outcomes_) {
    if (outcome && outcome->ok()) discardStagedFile(env_, **outcome);
  }
  return outcomes;
}

}  // namespace norv

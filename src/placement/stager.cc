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
  bool ready = false;
  for (uint32_t file : waiting->second) {
    if (--missing_[file] == 0) {
      ready_.push_back(file);
      ready = true;
    }
  }
  waiting_.erase(waiting);
  // Only the staging thread waits for files to become ready.
  if (ready) changed_.notify_all();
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
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread: finish() stages every file on the calling thread.
  }
}

void Stager::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !ready_.empty() || handled_ == outcomes_.size(); });
    if (stopping_ || ready_.empty()) return;
    const uint32_t file = ready_.front();
    ready_.pop_front();
    lock.unlock();
    Result<StagedFile> outcome = stageGameFile(env_, places_, (*files_)[file], download_);
    lock.lock();
    outcomes_[file] = std::move(outcome);
    ++handled_;
    changed_.notify_all();
  }
}

std::vector<Result<StagedFile>> Stager::finish() {
  std::unique_lock lock(mu_);
  // Every download has ended: a file still waiting waits for nothing that will come.
  for (uint32_t i = 0; i < missing_.size(); ++i) {
    if (missing_[i] != 0) {
      missing_[i] = 0;
      ready_.push_back(i);
    }
  }
  waiting_.clear();
  changed_.notify_all();
  // The caller has nothing else to do: it stages files beside the staging thread (or alone, when
  // that thread could not be started) until every file is handled.
  lock.unlock();
  work();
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

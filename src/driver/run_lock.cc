#include "driver/run_lock.h"

#include <array>
#include <mutex>

namespace norv {

namespace {

// The live RunLocks. A run holds two at most; a fixed table never allocates, so that a fault
// report can walk it whatever state the faulting thread left the heap in. Recursive, because the
// thread that faults may be the one that was registering a lock.
constexpr size_t kMostLiveLocks = 8;
std::recursive_mutex liveMu;
std::array<RunLock*, kMostLiveLocks> live{};

}  // namespace

RunLock::RunLock(std::vector<std::unique_ptr<FileLock>> locks) : locks_(std::move(locks)) {
  std::lock_guard lock(liveMu);
  for (RunLock*& slot : live) {
    if (slot == nullptr) {
      slot = this;
      return;
    }
  }
}

RunLock::~RunLock() {
  std::lock_guard lock(liveMu);
  for (RunLock*& slot : live) {
    if (slot == this) slot = nullptr;
  }
}

void releaseRunLocks() {
  std::lock_guard lock(liveMu);
  for (RunLock* held : live) {
    if (held == nullptr) continue;
    for (auto& fileLock : held->locks_) fileLock->release();
  }
}

std::unique_ptr<RunLock> lockUpdate(Env& env, const std::vector<Path>& files, const std::function<void()>& onWait) {
  std::vector<std::unique_ptr<FileLock>> held;
  bool waited = false;
  for (const Path& file : files) {
    if (file.empty()) continue;
    auto lock = env.lockFile(file, LockWait::kNo);
    if (!lock.ok() && lock.error().is(ErrorKind::kBusy)) {
      if (!waited && onWait) onWait();
      waited = true;
      lock = env.lockFile(file, LockWait::kYes);
    }
    if (lock.ok()) held.push_back(std::move(lock.value()));
  }
  return std::make_unique<RunLock>(std::move(held));
}

}  // namespace norv

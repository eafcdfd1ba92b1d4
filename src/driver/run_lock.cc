#include "driver/run_lock.h"

namespace norv {

RunLock lockUpdate(Env& env, const std::vector<Path>& files, const std::function<void()>& onWait) {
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
  return RunLock(std::move(held));
}

}  // namespace norv

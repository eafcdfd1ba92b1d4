// One update at a time for a game folder and for a work area.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/env.h"

namespace norv {

// The locks that an update holds while it runs; released when destroyed, by releaseRunLocks(), and
// by the host when the process ends, so a crashed holder never blocks the next run.
class RunLock {
 public:
  explicit RunLock(std::vector<std::unique_ptr<FileLock>> locks);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  friend void releaseRunLocks();
  std::vector<std::unique_ptr<FileLock>> locks_;
};

// Takes an exclusive lock on each of `files` in order (the same order in every process, so two
// updaters never wait for each other crosswise), waiting for a lock that another process holds.
// `onWait` is called once, before the first wait, if there is one. A lock that cannot be taken
// for any other reason (a file system without locks, a folder that cannot hold the file) is
// skipped: the lock keeps two updaters apart, and without it each one still writes only files of
// its own until it renames them. Empty paths are skipped. Main thread only.
std::unique_ptr<RunLock> lockUpdate(Env& env, const std::vector<Path>& files, const std::function<void()>& onWait);

// Lets go of every lock that a live RunLock holds, at once. For a fault report, which waits for a
// person with the run's objects still alive: a second updater started meanwhile goes ahead. Any
// thread, also the one that faulted while it held a RunLock.
void releaseRunLocks();

}  // namespace norv

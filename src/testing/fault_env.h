// An Env for tests: forwards to a real Env, records pauses instead of sleeping, records the calls
// that change files (and every open and close), and injects failures with given message text, so
// that a Linux test can use Windows wording ("Access is denied."). The test helpers live in
// norv::testkit, which leaves GoogleTest's own ::testing unshadowed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/env.h"

namespace norv::testkit {

// The operations a failure can be injected into. kRead, kWrite, kSync and kClose act on files
// opened through the FaultEnv and match the path they were opened with.
enum class Op {
  kOpen,
  kRename,
  kRemove,
  kStat,
  kSetMode,
  kTouch,
  kMakeDir,
  kListDir,
  kFileId,
  kLock,
  kRead,
  kWrite,
  kSync,
  kClose,
  kSyncDir,
};

class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(Env& target) : EnvWrapper(target) {}

  // Makes calls of `op` on `path` fail with an error whose message is exactly `message`. A rename
  // matches when `path` is its source or its destination; an empty `path` matches every call, and
  // a `path` that ends in '*' every path that starts with the rest (a temporary file's name).
  // With `times` >= 0 only the first `times` matching calls fail; -1 means every call. A failed
  // call does not reach the wrapped Env, except close, which really closes the file before
  // reporting the injected error. Rules are tried in the order they were added.
  void fail(Op op, Path path, std::string message, int times = -1, ErrorKind kind = ErrorKind::kOther);
  // Shorthand for fail(Op::kRename, "", message, 1).
  void failRenameOnce(std::string message) { fail(Op::kRename, "", std::move(message), 1); }
  // Removes every rule.
  void clearFaults();

  // Pauses asked for through sleepFor, in order. Nothing sleeps.
  std::vector<Millis> pauses() const;
  // Every recorded call in order, one line each:
  //   "open <path> read|create|new|append", "close <path>", "drop <path>" (a file destroyed
  //   without close), "read-fail <path>", "write-fail <path>", "sync <path>", "rename <from> <to>",
  //   "remove <path>", "setMode <path> <octal>", "touch <path>", "mkdir <path>", "lock <path>",
  //   "sleep <ms>".
  // Successful reads and writes, stat, fileId and listDir calls are not recorded.
  std::vector<std::string> calls() const;
  // The recorded lines that start with "<verb> " (e.g. "close"), with the verb cut off.
  std::vector<std::string> callsOf(std::string_view verb) const;
  // Paths passed to setMode, in order.
  std::vector<Path> setModeCalls() const;
  // Number of `op` calls (injected failures included) on `path` (any path when empty).
  int count(Op op, const Path& path = {}) const;
  // Paths of the files created with OpenMode::kCreateNew, in order.
  std::vector<Path> createdNew() const;
  // Bytes read (by read and readAt) from the files opened at `path` through this Env.
  uint64_t bytesRead(const Path& path) const;
  // Files opened through this Env that are neither closed nor destroyed.
  int openFiles() const;
  // Calls of close on a file that was closed already.
  int extraCloses() const;
  // True when every file opened through this Env was closed by an explicit close, exactly once.
  bool everyFileClosedOnce() const;

  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override;
  Error rename(const Path& from, const Path& to) override;
  Error remove(const Path& path) override;
  Result<FileInfo> stat(const Path& path) override;
  Error setMode(const Path& path, uint32_t mode) override;
  Error touch(const Path& path) override;
  Error makeDir(const Path& path) override;
  Result<std::vector<DirEntry>> listDir(const Path& path) override;
  Result<FileId> fileId(const Path& path) override;
  Result<std::unique_ptr<FileLock>> lockFile(const Path& path, LockWait wait) override;
  Error syncDir(const Path& path) override;
  void sleepFor(Millis pause) override;

 private:
  class RecordingFile;
  struct Rule {
    Op op;
    Path path;
    std::string message;
    int remaining;
    ErrorKind kind;
  };
  struct Counted {
    Op op;
    Path path;
  };

  // Counts the call and returns the injected error for it, if a rule matches.
  Error check(Op op, const Path& path, const Path& other = {});
  void record(std::string line);

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Millis> pauses_;
  std::vector<std::string> calls_;
  std::vector<Path> setModePaths_;
  std::vector<Counted> counted_;
  std::map<Path, uint64_t> bytesRead_;
  int openFiles_ = 0;
  int extraCloses_ = 0;
};

}  // namespace norv::testkit

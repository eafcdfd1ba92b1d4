// The host services that the update logic uses: files, folders, time and sleeping.
// Every function that touches the host takes an Env&, so that tests can wrap the real one
// (EnvWrapper) and inject faults, pauses and platform wording.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace norv {

using Millis = std::chrono::milliseconds;

// Paths are UTF-8 strings in the host's own form (see path.h for joining and converting).
using Path = std::string;

// An open file. The destructor closes a file that was not closed, ignoring the result.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `buf.size()` bytes; 0 means end of file.
  virtual Result<size_t> read(std::span<char> buf) = 0;
  // Reads up to `buf.size()` bytes from `offset` on, leaving the position of read() alone; 0
  // means `offset` is at or past the end.
  virtual Result<size_t> readAt(uint64_t offset, std::span<char> buf) = 0;
  // The file's size now.
  virtual Result<uint64_t> size() = 0;
  // Writes all of `data`.
  virtual Error write(std::string_view data) = 0;
  // Flushes the file's data to stable storage.
  virtual Error sync() = 0;
  // Asks the system to start writing the file's data to disk and returns without waiting. A hint
  // that cannot fail: where the system has no such call it does nothing.
  virtual void startWriteback() {}
  // Closes the file; further calls are not allowed.
  virtual Error close() = 0;
};

enum class OpenMode {
  kRead,            // read only; the file must exist
  kCreateTruncate,  // read and write, created (permission 0666 before umask) or truncated
  kCreateNew,       // read and write, created (0666 before umask); fails when anything is there.
                    // On Windows no other process may change, rename or remove it while it is open.
  kAppend,          // write only, appending, created with permission 0644 when missing
};

struct FileInfo {
  bool isDir = false;
  uint32_t mode = 0;  // permission bits; on Windows 0444 or 0666 from the read-only attribute
  uint64_t size = 0;
};

// What makes a file the same file whatever name or link leads to it: the device (volume) and the
// file's number on it.
struct FileId {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// An exclusive lock on a file, held until the object is destroyed. The host releases it when
// the process ends in any way, so a lock never outlives its holder.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Lets go of the lock now (at most once; the destructor then has nothing left to do). For a
  // process that is about to wait for a person after a fault: the next updater need not wait too.
  virtual void release() = 0;
};

// One entry of a folder.
struct DirEntry {
  std::string name;
  bool isDir = false;   // a folder, or a link to one
  bool isLink = false;  // a symbolic link (on Windows any reparse point: links and junctions)
};

// Whether lockFile waits for a lock that another process holds.
enum class LockWait { kNo, kYes };

// Host services. Errors carry the operation, the path(s) and the system's own English
// description of the cause ("open x: permission denied", "rename a b: invalid cross-device
// link"); not-found failures are of kind ErrorKind::kNotFound. All methods may be called from
// any thread.
class Env {
 public:
  virtual ~Env() = default;
  virtual Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) = 0;
  // Renames `from` to `to`, replacing a file at `to`; never copies between file systems.
  virtual Error rename(const Path& from, const Path& to) = 0;
  // Removes a file (or an empty folder).
  virtual Error remove(const Path& path) = 0;
  virtual Result<FileInfo> stat(const Path& path) = 0;
  // Sets the permission bits of `path` (on Windows: the read-only attribute).
  virtual Error setMode(const Path& path, uint32_t mode) = 0;
  // Sets the access and modification times of `path` to now.
  virtual Error touch(const Path& path) = 0;
  // Creates one folder with mode 0755; the parent must exist.
  virtual Error makeDir(const Path& path) = 0;
  // The entries of folder `path`, without "." and "..", in no particular order. A link is marked
  // as one and counts as a folder when it leads to one.
  virtual Result<std::vector<DirEntry>> listDir(const Path& path) = 0;
  // The identity of the file at `path`, following links.
  virtual Result<FileId> fileId(const Path& path) = 0;
  // Takes an exclusive lock on the file `path`, created when missing (its content is not used).
  // Locks of this kind are advisory between processes that take them; they do not keep anyone
  // from reading the file. With LockWait::kNo, a lock that another process holds fails at once
  // with kind kBusy.
  // A folder can be locked too (POSIX hosts; nothing is created in it).
  virtual Result<std::unique_ptr<FileLock>> lockFile(const Path& path, LockWait wait) = 0;
  // Makes the changes to folder `path`'s entries (names created, renamed, removed) durable. A
  // host that keeps no such state apart from the files does nothing.
  virtual Error syncDir(const Path& path) = 0;
  virtual void sleepFor(Millis pause) = 0;
};

// The real host. Defined in env_posix.cc or env_win.cc.
Env& defaultEnv();

// Forwards every call to another Env; tests override what they need.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }
  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override { return target_.open(path, mode); }
  Error rename(const Path& from, const Path& to) override { return target_.rename(from, to); }
  Error remove(const Path& path) override { return target_.remove(path); }
  Result<FileInfo> stat(const Path& path) override { return target_.stat(path); }
  Error setMode(const Path& path, uint32_t mode) override { return target_.setMode(path, mode); }
  Error touch(const Path& path) override { return target_.touch(path); }
  Error makeDir(const Path& path) override { return target_.makeDir(path); }
  Result<std::vector<DirEntry>> listDir(const Path& path) override { return target_.listDir(path); }
  Result<FileId> fileId(const Path& path) override { return target_.fileId(path); }
  Result<std::unique_ptr<FileLock>> lockFile(const Path& path, LockWait wait) override {
    return target_.lockFile(path, wait);
  }
  Error syncDir(const Path& path) override { return target_.syncDir(path); }
  void sleepFor(Millis pause) override { target_.sleepFor(pause); }

 private:
  Env& target_;
};

// Creates `path` and every missing parent with mode 0755. A folder that exists already, also
// one that another thread has just created, is success; otherwise the file system's error is
// returned unchanged.
Error ensureDir(Env& env, const Path& path);

// Reads the whole file at `path`.
Result<std::string> readFile(Env& env, const Path& path);

// Whether a read of `got` bytes into a buffer of `asked`, which brings the bytes read from the
// start to `total`, has met the end of a file whose size was `sizeFromStart` when it was opened:
// a short read that reaches that size. The read that would return nothing need not be made. A
// file that grew meanwhile fills the buffer or passes the size, and is read on to its end.
inline bool readReachedSize(size_t got, size_t asked, uint64_t total, std::optional<uint64_t> sizeFromStart) {
  return got < asked && sizeFromStart && total == *sizeFromStart;
}

// Reads `file` from where it stands to its end through `buf`, calling `onBlock` with each block
// read. Returns the first read error, or the first error `onBlock` returns (reading stops there).
// The file is not closed.
//
// `sizeFromStart`, when given, is the file's size asked of the open file (File::size) with the
// reading at its start: reading stops at the read that reaches it (readReachedSize).
template <class OnBlock>
Error forEachBlock(File& file, std::span<char> buf, OnBlock onBlock, std::optional<uint64_t> sizeFromStart = {}) {
  uint64_t total = 0;
  for (;;) {
    auto n = file.read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    total += *n;
    if (Error err = onBlock(std::string_view(buf.data(), *n))) return err;
    if (readReachedSize(*n, buf.size(), total, sizeFromStart)) return {};
  }
}

// Forwards every call to another File; tests override what they need.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<char> buf) override { return inner_->read(buf); }
  Result<size_t> readAt(uint64_t offset, std::span<char> buf) override { return inner_->readAt(offset, buf); }
  Result<uint64_t> size() override { return inner_->size(); }
  Error write(std::string_view data) override { return inner_->write(data); }
  Error sync() override { return inner_->sync(); }
  void startWriteback() override { inner_->startWriteback(); }
  Error close() override { return inner_->close(); }

 private:
  std::unique_ptr<File> inner_;
};

}  // namespace norv

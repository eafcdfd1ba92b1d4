// The POSIX host: files and folders through open(2) and friends (errors from os_error_posix.cc).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/env.h"
#include "common/os_error.h"
#include "common/path.h"

namespace norv {

namespace {

// Owns one descriptor. fd_ turns -1 in close(), which keeps the destructor from closing a number
// that the kernel may have given to another open by then.
class PosixFile final : public File {
 public:
  // `sequential`: a file opened to be read through; the kernel is told so once a read shows that
  // it is longer than one buffer (a file read in one call gains nothing from the hint).
  PosixFile(int fd, Path path, bool sequential = false) : fd_(fd), path_(std::move(path)), advise_(sequential) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // One successful read(2) is one result, so a short count is normal and 0 means the end of the
  // file; only a signal makes it try again.
  Result<size_t> read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) {
        // A full buffer suggests that more follows: a 10-byte file read into 64 bytes gets no
        // hint, into 4 bytes it gets one after the first read. Clearing advise_ keeps it to a
        // single hint.
        if (advise_ && static_cast<size_t>(n) == buf.size() && n > 0) {
          ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
          advise_ = false;
        }
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return osError("read", path_, errno);
    }
  }

  // pread(2) leaves the file position alone, so positioned reads can be mixed with read().
  Result<size_t> readAt(uint64_t offset, std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return osError("read", path_, errno);
    }
  }

  Result<uint64_t> size() override {
    struct ::stat st {};
    if (::fstat(fd_, &st) != 0) return osError("stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  // write(2) may take only part of the data: if 4 of 10 bytes go out, the next turn starts at the
  // fifth. After an error, the bytes already taken stay in the file.
  Error write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Error sync() override {
    if (::fsync(fd_) != 0) return osError("sync", path_, errno);
    return {};
  }

  // Length 0 means up to the end of the file. This only starts the transfer and ignores its
  // result, so sync() is still needed for durability and for write errors.
  void startWriteback() override {
#ifdef __linux__
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

  Error close() override {
    int fd = fd_;
    // Cleared before the call, so that a failed close is not repeated by the destructor. The
    // object cannot be used for I/O afterwards.
    fd_ = -1;
    if (::close(fd) != 0) return osError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  Path path_;
  bool advise_;
};

// Has no data members, so calls share nothing but the file system itself.
class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    // Programs started by this process do not inherit the descriptor.
    int flags = O_CLOEXEC;
    mode_t perm = 0;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      case OpenMode::kCreateTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        // The umask takes bits away from this: 0666 under 022 gives 0644. An existing file keeps
        // its mode.
        perm = 0666;
        break;
      case OpenMode::kCreateNew:
        // O_EXCL makes the check and the creation one step; anything under that name, even a
        // dangling link, gives EEXIST.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        perm = 0666;
        break;
      case OpenMode::kAppend:
        // The kernel moves to the end before each write, so lines added by another process are not
        // overwritten.
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        perm = 0644;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return osError("open", path, errno);
    return std::unique_ptr<File>(new PosixFile(fd, path, mode == OpenMode::kRead));
  }

  Error rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return osError("rename", from + " " + to, errno);
    }
    return {};
  }

  Error remove(const Path& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    // For a folder, unlink gives EISDIR on Linux and EPERM on other systems; EPERM can also
    // concern a plain file.
    if (err == EISDIR || err == EPERM) {
      // Like remove(3): a folder is removed with rmdir; keep unlink's error when that fails too.
      if (::rmdir(path.c_str()) == 0) return {};
      // These three codes leave unlink's error in place; ENOTDIR, for one, shows that the path was
      // no folder. Any other rmdir failure, such as EBUSY, says more and replaces it.
      if (errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) err = errno;
    }
    return osError("remove", path, err);
  }

  Result<FileInfo> stat(const Path& path) override {
    // The method hides the global name, hence the "::", and "struct" picks the type over the
    // function of the same name.
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    info.mode = st.st_mode & 07777;
    info.size = static_cast<uint64_t>(st.st_size);
    return info;
  }

  Error setMode(const Path& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return osError("chmod", path, errno);
    return {};
  }

  Error touch(const Path& path) override {
    // Null times set both access and modification time to now.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
      return osError("chtimes", path, errno);
    }
    return {};
  }

  Error makeDir(const Path& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) return osError("mkdir", path, errno);
    return {};
  }

  Result<std::vector<DirEntry>> listDir(const Path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return osError("open folder", path, errno);
    std::vector<DirEntry> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = entry->d_type == DT_DIR;
      // Some file systems do not fill in d_type, and a link must be followed to learn whether it
      // leads to a folder. A dangling link counts as no folder.
      if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
        struct ::stat st {};
        isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      bool isLink = entry->d_type == DT_LNK;
      // The look above followed links, so an unknown type needs a second one that does not.
      if (entry->d_type == DT_UNKNOWN) {
        struct ::stat st {};
        isLink = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      }
      names.push_back(DirEntry{std::string(name), isDir, isLink});
      // A failed fstatat, as on a dangling link, leaves errno set and would pass for a read error
      // at the end of the list.
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return osError("read folder", path, err);
    return names;
  }

  // Device and inode together identify a file, so hard links and followed symbolic links compare
  // equal.
  Result<FileId> fileId(const Path& path) override {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  Result<std::unique_ptr<FileLock>> lockFile(const Path& path, LockWait wait) override {
    int fd;
    do {
      // Read-only is enough for flock, and lets the lock sit on a file we may not write (the
      // running executable).
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      // O_CREAT is refused on a folder with EISDIR; opening it as a folder lets it be locked too.
      if (fd < 0 && errno == EISDIR) fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return osError("open", path, errno);
    const int op = LOCK_EX | (wait == LockWait::kNo ? LOCK_NB : 0);
    int rc;
    do {
      rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Error::make("lock " + path + ": held by another process", ErrorKind::kBusy);
      return osError("lock", path, err);
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  // Syncing a file does not secure its name: after a create or rename the folder needs its own
  // fsync.
  Error syncDir(const Path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    Error err;
    // Some file systems cannot flush a folder; their entries are as durable as they get.
    if (::fsync(fd) != 0 && errno != EINVAL) err = osError("sync", path, errno);
    ::close(fd);
    return err;
  }

  void sleepFor(Millis pause) override { std::this_thread::sleep_for(pause); }

 private:
  // flock locks belong to the open file: closing it (or the process ending) releases them.
  class PosixLock final : public FileLock {
   public:
    explicit PosixLock(int fd) : fd_(fd) {}
    ~PosixLock() override { release(); }
    // May be called early and again by the destructor; -1 makes the second call do nothing.
    void release() override {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }

   private:
    int fd_;
  };
};

}  // namespace

// Built on the first call, which C++ guards against concurrent callers, and shared by the whole
// process.
Env& defaultEnv() {
  static PosixEnv env;
  return env;
}

}  // namespace norv

// The Windows host: files and folders through the wide Win32 API on "\\?\" paths, errors worded
// by os_error_win.cc.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "common/env.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/wide_win.h"

namespace norv {

namespace {

Error lastError(std::string_view op, std::string_view path) {
  return osError(op, path, static_cast<int>(::GetLastError()));
}

class WinFile final : public File {
 public:
  WinFile(HANDLE handle, Path path) : handle_(handle), path_(std::move(path)) {}
  ~WinFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }

  Result<size_t> read(std::span<char> buf) override {
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_, buf.data(), want, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
      return osError("read", path_, static_cast<int>(code));
    }
    return static_cast<size_t>(got);
  }

  Result<size_t> readAt(uint64_t offset, std::span<char> buf) override {
    // A positioned read moves the file pointer on a synchronous handle: put it back afterwards,
    // so that read() goes on where it was.
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle_, zero, &position, FILE_CURRENT)) return lastError("read", path_);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    DWORD got = 0;
    const bool ok = ::ReadFile(handle_, buf.data(), want, &got, &at) != 0;
    const DWORD code = ::GetLastError();
    ::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN);
    if (!ok) {
      if (code == ERROR_HANDLE_EOF) return size_t{0};
      return osError("read", path_, static_cast<int>(code));
    }
    return static_cast<size_t>(got);
  }

  Result<uint64_t> size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size)) return lastError("stat", path_);
    return static_cast<uint64_t>(size.QuadPart);
  }

  Error write(std::string_view data) override {
    while (!data.empty()) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      DWORD done = 0;
      if (!::WriteFile(handle_, data.data(), want, &done, nullptr)) return lastError("write", path_);
      data.remove_prefix(done);
    }
    return {};
  }

  Error sync() override {
    if (!::FlushFileBuffers(handle_)) return lastError("sync", path_);
    return {};
  }

  Error close() override {
    HANDLE h = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(h)) return lastError("close", path_);
    return {};
  }

 private:
  HANDLE handle_;
  Path path_;
};

class WinEnv final : public Env {
 public:
  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    DWORD access = 0;
    DWORD disposition = 0;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
      case OpenMode::kRead:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
        break;
      case OpenMode::kCreateTruncate:
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
      case OpenMode::kCreateNew:
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = CREATE_NEW;
        break;
      case OpenMode::kAppend:
        access = FILE_APPEND_DATA | SYNCHRONIZE;
        disposition = OPEN_ALWAYS;
        break;
    }
    // Others may read, write and delete what we hold open, as with POSIX files; only what
    // other programs deny us shows up as a sharing violation. A new file that we fill and check
    // is ours alone until it is closed: others may only read it.
    const DWORD share =
        mode == OpenMode::kCreateNew ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(apiPath(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
    return std::unique_ptr<File>(new WinFile(h, path));
  }

  Error rename(const Path& from, const Path& to) override {
    // No MOVEFILE_COPY_ALLOWED: a move to another drive must fail with ERROR_NOT_SAME_DEVICE so
    // that the caller can copy with its own flushing and retries.
    if (!::MoveFileExW(apiPath(from).c_str(), apiPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return lastError("rename", from + " " + to);
    }
    return {};
  }

  Error remove(const Path& path) override {
    const std::wstring w = apiPath(path);
    if (::DeleteFileW(w.c_str())) return {};
    DWORD err = ::GetLastError();
    // DeleteFileW refuses folders with "access denied"; like remove(3), try them as folders.
    if (err == ERROR_ACCESS_DENIED) {
      const DWORD attrs = ::GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (::RemoveDirectoryW(w.c_str())) return {};
        err = ::GetLastError();
      }
    }
    return osError("remove", path, static_cast<int>(err));
  }

  Result<FileInfo> stat(const Path& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(apiPath(path).c_str(), GetFileExInfoStandard, &data)) {
      return lastError("stat", path);
    }
    FileInfo info;
    info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    if (info.isDir) info.mode |= 0111;
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return info;
  }

  Error setMode(const Path& path, uint32_t mode) override {
    const std::wstring w = apiPath(path);
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("chmod", path);
    if ((mode & 0200) != 0) {
      attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    } else {
      attrs |= FILE_ATTRIBUTE_READONLY;
    }
    if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(w.c_str(), attrs)) return lastError("chmod", path);
    return {};
  }

  Error touch(const Path& path) override {
    // FILE_FLAG_BACKUP_SEMANTICS lets the same call stamp a folder.
    HANDLE h = ::CreateFileW(apiPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("chtimes", path);
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    Error err;
    if (!::SetFileTime(h, nullptr, &now, &now)) err = lastError("chtimes", path);
    ::CloseHandle(h);
    return err;
  }

  Error makeDir(const Path& path) override {
    if (!::CreateDirectoryW(apiPath(path).c_str(), nullptr)) return lastError("mkdir", path);
    return {};
  }

  Result<std::vector<DirEntry>> listDir(const Path& path) override {
    std::wstring pattern = apiPath(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return lastError("open folder", path);
    std::vector<DirEntry> names;
    do {
      const std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      names.push_back(DirEntry{narrow(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                               (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    } while (::FindNextFileW(find, &data));
    const DWORD err = ::GetLastError();
    ::FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return osError("read folder", path, static_cast<int>(err));
    return names;
  }

  Result<FileId> fileId(const Path& path) override {
    HANDLE h = ::CreateFileW(apiPath(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("stat", path);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return osError("stat", path, static_cast<int>(err));
    return FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }

  // NTFS keeps a folder's entries with the files' own metadata: nothing to flush apart.
  Error syncDir(const Path&) override { return {}; }

  Result<std::unique_ptr<FileLock>> lockFile(const Path& path, LockWait wait) override {
    // Read access is enough for LockFileEx, and lets the lock sit on a file that we cannot write
    // (the running executable). Everyone may go on reading, writing and removing the file.
    HANDLE h =
        ::CreateFileW(apiPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
    // Byte-range locks are mandatory on Windows: the locked byte lies far beyond any file's end,
    // so that no read of the file is ever refused because of it.
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait == LockWait::kNo ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    if (!::LockFileEx(h, flags, 0, 1, 0, &at)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
        return Error::make("lock " + path + ": held by another process", ErrorKind::kBusy);
      }
      return osError("lock", path, static_cast<int>(err));
    }
    return std::unique_ptr<FileLock>(new WinLock(h));
  }

  void sleepFor(Millis pause) override { std::this_thread::sleep_for(pause); }

 private:
  static constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
  static constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

  // Closing the handle (or the process ending) releases the lock.
  class WinLock final : public FileLock {
   public:
    explicit WinLock(HANDLE h) : h_(h) {}
    ~WinLock() override { release(); }
    void release() override {
      if (h_ != nullptr) ::CloseHandle(h_);
      h_ = nullptr;
    }

   private:
    HANDLE h_;
  };
};

}  // namespace

Env& defaultEnv() {
  static WinEnv env;
  return env;
}

}  // namespace norv

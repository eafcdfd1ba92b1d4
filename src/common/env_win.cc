// The Windows host: files through the wide Win32 API on "\\?\" paths, errors worded as
// "<op> <path>: <English system text>", standard output through WriteFile.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/env.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/wide_win.h"

namespace norv {

char pathSeparator() { return '\\'; }
bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

// ---------------------------------------------------------------------------------------------
// Text conversion.

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    char32_t cp = 0;
    size_t len = 0;
    char32_t min = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
      min = 0x10000;
    }
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    if (valid && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out += L'\uFFFD';
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::optional<std::wstring> widenForApi(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  return widen(utf8);
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = static_cast<char16_t>(utf16[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size()) {
      const char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Paths.

namespace {
constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
}  // namespace

std::wstring apiPath(const Path& path) {
  std::wstring w = widen(path);
  if (w.starts_with(kLongPrefix)) return w;  // already in the long form: taken literally
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // The "\\?\" form is passed to the file system literally, so it must be absolute and free of
  // "." and ".." first; GetFullPathNameW does both the way the short form would.
  DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return w;
  full.resize(got);
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;  // devices
  if (full.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return std::wstring(kLongPrefix) + full;
  return full;
}

std::wstring withoutLongPrefix(std::wstring path) {
  if (path.starts_with(kLongUncPrefix)) return L"\\\\" + path.substr(kLongUncPrefix.size());
  if (path.starts_with(kLongPrefix) && path.size() >= kLongPrefix.size() + 2 &&
      path[kLongPrefix.size() + 1] == L':') {
    return path.substr(kLongPrefix.size());
  }
  return path;
}

// ---------------------------------------------------------------------------------------------
// Error texts.

namespace {

// The English system messages for the codes that file operations meet. The classifiers of the
// placement code read these phrases, so they must not depend on the display language of the
// machine (a Chinese Windows without English resources answers in Chinese) nor on Wine's own,
// shorter wording ("Sharing violation.").
struct KnownText {
  DWORD code;
  const char* text;
};
constexpr KnownText kEnglishTexts[] = {
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_USER_MAPPED_FILE,
     "The requested operation cannot be performed on a file with a user-mapped section open."},
    {ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
    {ERROR_DELETE_PENDING, "The operation could not be completed because a delete is pending."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

std::string formatMessageIn(DWORD code, WORD language) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  std::wstring text(buf, n);
  ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return narrow(text);
}

}  // namespace

std::string systemErrorText(int code) {
  // Reading the message must not disturb the caller's view of the last error.
  const DWORD saved = ::GetLastError();
  const auto dw = static_cast<DWORD>(code);
  std::string text;
  for (const KnownText& known : kEnglishTexts) {
    if (known.code == dw) text = known.text;
  }
  if (text.empty()) text = formatMessageIn(dw, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatMessageIn(dw, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  if (text.empty()) text = "Windows error " + std::to_string(dw) + ".";
  ::SetLastError(saved);
  return text;
}

namespace {
constexpr DWORD kWsaTimedOut = 10060;  // WSAETIMEDOUT, without pulling in winsock
}  // namespace

Error osError(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += systemErrorText(code);
  const auto dw = static_cast<DWORD>(code);
  const ErrorKind kind =
      (dw == ERROR_FILE_NOT_FOUND || dw == ERROR_PATH_NOT_FOUND || dw == ERROR_BAD_NETPATH)
          ? ErrorKind::kNotFound
      : (dw == ERROR_TIMEOUT || dw == WAIT_TIMEOUT || dw == kWsaTimedOut) ? ErrorKind::kTimeout
                                                                          : ErrorKind::kOther;
  return Error::make(std::move(message), kind);
}

namespace {

Error lastError(std::string_view op, std::string_view path) {
  return osError(op, path, static_cast<int>(::GetLastError()));
}

// ---------------------------------------------------------------------------------------------
// Files.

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

// Windows times count 100 ns steps since 1601-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

FILETIME toFileTime(std::time_t when) {
  const int64_t ticks = static_cast<int64_t>(when) * 10000000LL + kUnixEpochAsFileTime;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

std::tm toTm(const SYSTEMTIME& st) {
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_wday = st.wDayOfWeek;
  const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  tm.tm_yday = kDaysBefore[tm.tm_mon] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
  tm.tm_isdst = -1;
  return tm;
}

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
    const DWORD share = mode == OpenMode::kCreateNew ? FILE_SHARE_READ
                                                     : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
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
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
      names.push_back(DirEntry{narrow(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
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
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }

  Result<std::unique_ptr<FileLock>> lockFile(const Path& path, LockWait wait) override {
    // Read access is enough for LockFileEx, and lets the lock sit on a file that we cannot write
    // (the running executable). Everyone may go on reading, writing and removing the file.
    HANDLE h = ::CreateFileW(apiPath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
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
    ~WinLock() override { ::CloseHandle(h_); }

   private:
    HANDLE h_;
  };
};

}  // namespace

Env& defaultEnv() {
  static WinEnv env;
  return env;
}

// ---------------------------------------------------------------------------------------------
// Standard output and calendar time.

bool stdoutIsTerminalOnHost() {
  DWORD mode = 0;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode) != 0;
}

void writeStdout(std::string_view text) {
  // WriteFile passes the bytes through unchanged: no text-mode line ends and no CRT buffer, and
  // on a console set to code page 65001 the UTF-8 shows as written.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    DWORD done = 0;
    if (!::WriteFile(out, text.data(), want, &done, nullptr) || done == 0) return;
    text.remove_prefix(done);
  }
}

std::tm utcCalendarTime(std::time_t when) {
  const FILETIME ft = toFileTime(when);
  SYSTEMTIME utc{};
  ::FileTimeToSystemTime(&ft, &utc);
  std::tm tm = toTm(utc);
  tm.tm_isdst = 0;
  return tm;
}

std::tm localCalendarTime(std::time_t when) {
  // The system's time zone, not the C runtime's reading of TZ (which understands only its own
  // "XXX-8" form and takes anything else as UTC).
  const FILETIME ft = toFileTime(when);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  ::FileTimeToSystemTime(&ft, &utc);
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return utcCalendarTime(when);
  return toTm(local);
}

}  // namespace norv

// The process's place in the file system on Windows, and where it loads libraries from.
#include <windows.h>

#include <string>

#include "common/os_error.h"
#include "common/path.h"
#include "common/wide_win.h"
#include "host/process.h"

namespace norv {

void restrictLibrarySearchToSystemFolder() {
  // Looked up by name: Windows 7 has it only with its library-loading update.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  // kernel32 is loaded in every Windows process, so its handle can be asked for without loading
  // it, and there is no reference to release.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (set != nullptr) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Result<Path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return osError("GetModuleFileName", "", static_cast<int>(::GetLastError()));
    // When the name does not fit, the call fills the buffer and returns its full size, so only a
    // smaller `n` proves that the name is whole.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(withoutLongPrefix(buf));
    }
    // The sizes double from 260 through 520 and 1040 up to 33280, which is past the longest path
    // Windows allows, so the loop ends here at the latest.
    if (buf.size() >= 32768) return osError("GetModuleFileName", "", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

Error changeDir(const Path& dir) {
  if (!::SetCurrentDirectoryW(widen(dir).c_str())) {
    return osError("chdir", dir, static_cast<int>(::GetLastError()));
  }
  return {};
}

Result<Path> currentDir() {
  // The call returns the length without the NUL when the text fits, and the size needed when it
  // does not. It is a loop because another thread may change the folder between two calls.
  for (DWORD size = MAX_PATH;;) {
    std::wstring buf(size, L'\0');
    DWORD n = ::GetCurrentDirectoryW(size, buf.data());
    if (n == 0) return osError("getwd", "", static_cast<int>(::GetLastError()));
    if (n < size) {
      buf.resize(n);
      return narrow(withoutLongPrefix(buf));
    }
    size = n;  // the size needed, with its NUL
  }
}

Result<Path> absolutePath(const Path& path) {
  std::wstring w = widen(path);
  // Such a path is already absolute and Windows takes it literally, so its text is returned
  // unchanged.
  if (w.starts_with(L"\\\\?\\")) return path;
  for (DWORD size = MAX_PATH;;) {
    std::wstring buf(size, L'\0');
    DWORD n = ::GetFullPathNameW(w.c_str(), size, buf.data(), nullptr);
    if (n == 0) return osError("abs", path, static_cast<int>(::GetLastError()));
    if (n < size) {
      buf.resize(n);
      return narrow(buf);
    }
    // As in currentDir(), a result that did not fit is the size to try next, NUL included.
    size = n;
  }
}

Path systemTempDir() {
  for (DWORD size = MAX_PATH + 1;;) {
    std::wstring buf(size, L'\0');
    DWORD n = ::GetTempPathW(size, buf.data());
    // The function has no way to report an error, so a failed call falls back to a fixed folder.
    if (n == 0) return "C:\\Windows\\Temp";
    if (n < size) {
      buf.resize(n);
      // "C:\Temp\" -> "C:\Temp", but a drive's root keeps its separator.
      if (buf.size() > 3 && buf.back() == L'\\') buf.pop_back();
      return narrow(buf);
    }
    size = n + 1;
  }
}

}  // namespace norv

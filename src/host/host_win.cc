// The Windows host services: console code pages, message boxes, the compatibility-layers key
// and the process's place in the file system. The console, message-box and registry functions
// are looked up by name each time they are used, so that nothing binds to them at start-up.
#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/path.h"
#include "common/wide_win.h"
#include "host/compat_flag.h"
#include "host/console.h"
#include "host/message_box.h"
#include "host/process.h"

namespace norv {

namespace {

// The function `name` of the system library `library`, typed as F, or nullptr when either is
// missing. Only the system folder is searched: the updater's own folder belongs to the game and
// may hold a file of the same name. The library stays loaded: releasing user32 behind a thread
// that has shown a window is not safe.
template <class F>
F* lookup(const wchar_t* library, const char* name) {
  HMODULE module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

constexpr UINT kUtf8CodePage = 65001;

constexpr wchar_t kLayersKeyPath[] =
    L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

Error registryError(std::string_view op, std::string_view name, LONG code) {
  return osError(op, name, static_cast<int>(code));
}

class WinLayersKey final : public LayersKey {
 public:
  explicit WinLayersKey(HKEY key) : key_(key) {}
  ~WinLayersKey() override {
    if (auto* closeKey = lookup<decltype(::RegCloseKey)>(L"advapi32.dll", "RegCloseKey")) {
      closeKey(key_);
    }
  }

  Result<std::string> readString(const std::string& name) override {
    auto* query = lookup<decltype(::RegQueryValueExW)>(L"advapi32.dll", "RegQueryValueExW");
    if (query == nullptr) return Error::make("RegQueryValueExW: not available");
    const std::wstring wname = widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = query(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    // The value can grow between the size query and the read; ask again until it fits.
    for (int tries = 0; rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA; ++tries) {
      if (tries == 8) break;
      data.assign(size + sizeof(wchar_t), 0);
      DWORD got = size;
      rc = query(key_, wname.c_str(), nullptr, &type, data.data(), &got);
      if (rc == ERROR_SUCCESS) {
        data.resize(got);
        break;
      }
      size = got;
    }
    if (rc != ERROR_SUCCESS) return registryError("read registry value", name, rc);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return Error::make("read registry value " + name + ": not a string value");
    }
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    if (size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    return narrow(text);
  }

  Error writeString(const std::string& name, const std::string& value) override {
    auto* set = lookup<decltype(::RegSetValueExW)>(L"advapi32.dll", "RegSetValueExW");
    if (set == nullptr) return Error::make("RegSetValueExW: not available");
    const std::wstring wname = widen(name);
    const std::wstring wvalue = widen(value);
    const DWORD bytes = static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t));  // with its NUL
    LONG rc = set(key_, wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wvalue.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return registryError("write registry value", name, rc);
    return {};
  }

 private:
  HKEY key_;
};

}  // namespace

void setupConsole() {
  if (auto* setOutput = lookup<decltype(::SetConsoleOutputCP)>(L"kernel32.dll", "SetConsoleOutputCP")) {
    setOutput(kUtf8CodePage);
  }
  if (auto* setInput = lookup<decltype(::SetConsoleCP)>(L"kernel32.dll", "SetConsoleCP")) {
    setInput(kUtf8CodePage);
  }
}

void readLineFromStdin() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  char c = 0;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0 || c == '\n') return;
  }
}

void messageBox(std::string_view title, std::string_view text, uint32_t flags) {
  auto* show = lookup<decltype(::MessageBoxW)>(L"user32.dll", "MessageBoxW");
  if (show == nullptr) return;
  // A text with a NUL byte cannot be passed whole; it is passed as absent instead, which shows
  // no text (or the default title).
  const std::optional<std::wstring> wtitle = widenForApi(title);
  const std::optional<std::wstring> wtext = widenForApi(text);
  show(nullptr, wtext ? wtext->c_str() : nullptr, wtitle ? wtitle->c_str() : nullptr, flags);
}

Result<std::unique_ptr<LayersKey>> openLayersKey() {
  auto* create = lookup<decltype(::RegCreateKeyExW)>(L"advapi32.dll", "RegCreateKeyExW");
  if (create == nullptr) return Error::make("RegCreateKeyExW: not available");
  HKEY key = nullptr;
  LONG rc = create(HKEY_CURRENT_USER, kLayersKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                   KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    return registryError("open registry key", "HKCU\\" + narrow(kLayersKeyPath), rc);
  }
  return std::unique_ptr<LayersKey>(new WinLayersKey(key));
}

void restrictLibrarySearchToSystemFolder() {
  // Looked up by name: Windows 7 has it only with its library-loading update.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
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
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(withoutLongPrefix(buf));
    }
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
  if (w.starts_with(L"\\\\?\\")) return path;
  for (DWORD size = MAX_PATH;;) {
    std::wstring buf(size, L'\0');
    DWORD n = ::GetFullPathNameW(w.c_str(), size, buf.data(), nullptr);
    if (n == 0) return osError("abs", path, static_cast<int>(::GetLastError()));
    if (n < size) {
      buf.resize(n);
      return narrow(buf);
    }
    size = n;
  }
}

Path systemTempDir() {
  for (DWORD size = MAX_PATH + 1;;) {
    std::wstring buf(size, L'\0');
    DWORD n = ::GetTempPathW(size, buf.data());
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

// The compatibility-layers key in the current user's registry, through advapi32's functions
// looked up by name each time they are used.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/wide_win.h"
#include "host/compat_flag.h"
#include "host/system_library_win.h"

namespace norv {

namespace {

constexpr wchar_t kLayersKeyPath[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// The registry functions return their error code directly instead of setting the thread's last
// error, so callers pass the returned code in.
Error registryError(std::string_view op, std::string_view name, LONG code) {
  return osError(op, name, static_cast<int>(code));
}

// Owns the open key handle: openLayersKey wraps it only after a successful open, and the
// destructor gives it back.
class WinLayersKey final : public LayersKey {
 public:
  explicit WinLayersKey(HKEY key) : key_(key) {}
  ~WinLayersKey() override {
    if (auto* closeKey = lookup<decltype(::RegCloseKey)>(L"advapi32.dll", "RegCloseKey")) {
      closeKey(key_);
    }
  }

  // Asks for the size first, then reads. A missing value already fails the size query, so the loop
  // is skipped and that code becomes the error.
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
      // After eight reads that were all too small, rc still holds ERROR_MORE_DATA and is reported
      // below as the failure.
      if (tries == 8) break;
      // The spare character keeps the buffer pointer non-null for an empty value; with a null
      // pointer the call would only query the size again.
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
    // Registry strings may be stored with or without a NUL. "AB" with its NUL is 6 bytes, so 3
    // characters, cut to 2 below; an odd last byte is dropped by the division.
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
    // The size is in bytes, not characters: "16BITCOLOR" gives (10 + 1) * 2 = 22.
    const DWORD bytes = static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t));  // with its NUL
    LONG rc = set(key_, wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wvalue.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return registryError("write registry value", name, rc);
    return {};
  }

 private:
  HKEY key_;
};

}  // namespace

Result<std::unique_ptr<LayersKey>> openLayersKey() {
  auto* create = lookup<decltype(::RegCreateKeyExW)>(L"advapi32.dll", "RegCreateKeyExW");
  if (create == nullptr) return Error::make("RegCreateKeyExW: not available");
  HKEY key = nullptr;
  // Opens the key, or creates it when absent, with only the two rights that readString and
  // writeString need.
  LONG rc = create(HKEY_CURRENT_USER, kLayersKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                   KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    return registryError("open registry key", "HKCU\\" + narrow(kLayersKeyPath), rc);
  }
  return std::unique_ptr<LayersKey>(new WinLayersKey(key));
}

}  // namespace norv

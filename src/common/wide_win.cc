// UTF-8 <-> UTF-16 and the long path form that the wide file APIs take.
#include <windows.h>

#include "common/unicode.h"
#include "common/wide_win.h"

namespace norv {

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    size_t width = 0;
    char32_t cp = decodeRune(utf8, &width);  // a byte that starts no valid sequence is U+FFFD
    utf8.remove_prefix(width);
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
    appendRune(&out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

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
  if (path.starts_with(kLongPrefix) && path.size() >= kLongPrefix.size() + 2 && path[kLongPrefix.size() + 1] == L':') {
    return path.substr(kLongPrefix.size());
  }
  return path;
}

}  // namespace norv

// Windows only: the functions of system libraries, looked up by name when they are used.
#pragma once

#include <windows.h>

namespace norv {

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

}  // namespace norv

// The console on Windows: UTF-8 code pages, and the line read at the Enter prompt.
#include <windows.h>

#include "host/console.h"
#include "host/system_library_win.h"

namespace norv {

namespace {
constexpr UINT kUtf8CodePage = 65001;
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

}  // namespace norv

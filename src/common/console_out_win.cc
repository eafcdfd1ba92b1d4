// Standard output on Windows.
#include <windows.h>

#include <algorithm>

#include "common/console_out.h"

namespace norv {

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

}  // namespace norv

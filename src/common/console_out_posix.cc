// Standard output on POSIX hosts.
#include <unistd.h>

#include <cerrno>

#include "common/console_out.h"

namespace norv {

bool stdoutIsTerminalOnHost() { return ::isatty(STDOUT_FILENO) == 1; }

void writeStdout(std::string_view text) {
  // A write may take only part of the text, so the loop sends the rest; a call interrupted by a
  // signal is repeated.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace norv

// The console on POSIX hosts: nothing to set up; the line read at the Enter prompt.
#include <unistd.h>

#include <cerrno>

#include "host/console.h"

namespace norv {

void setupConsole() {}

void readLineFromStdin() {
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

}  // namespace norv

// fault_probe MODE: installs the updater's fault handler and then faults on purpose, so that the
// suite can check the report the handler gives ("segv", "divide", "raise", "trace").
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/console_out.h"
#include "host/fault.h"

namespace {

// Not inlined, so that it has a frame of its own in the trace.
__attribute__((noinline)) void probeWriteThroughNull(volatile int* target) { *target = 42; }

__attribute__((noinline)) int probeDivide(int divisor) {
  volatile int d = divisor;
  return 7 / d;
}

__attribute__((noinline)) std::string probeTrace() { return norv::captureStackTrace(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  norv::installFaultHandler([](const std::string& description, const std::string& stack) {
    norv::printText("FAULT " + description + "\nSTACK\n" + stack + "END\n");
  });
  if (mode == "segv") {
    probeWriteThroughNull(nullptr);
  } else if (mode == "divide") {
    std::printf("%d\n", probeDivide(0));
  } else if (mode == "raise") {
    std::raise(SIGSEGV);
  } else if (mode == "trace") {
    norv::printText(probeTrace());
    return 0;
  }
  norv::printText("no fault\n");
  return 3;
}

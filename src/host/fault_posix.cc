// Fault handling on POSIX: fatal signals on an alternate stack, traces from backtrace(3).
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/fault.h"

namespace norv {

namespace {

std::string describeFrame(void* addr) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", addr);
  std::string line = buf;
  Dl_info info{};
  if (::dladdr(addr, &info) != 0) {
    if (info.dli_sname != nullptr) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
      line += ' ';
      line += (status == 0 && demangled) ? demangled.get() : info.dli_sname;
      std::snprintf(buf, sizeof buf, "+0x%zx",
                    static_cast<size_t>(static_cast<char*>(addr) - static_cast<char*>(info.dli_saddr)));
      line += buf;
    }
    if (info.dli_fname != nullptr) {
      line += " (";
      line += info.dli_fname;
      line += ')';
    }
  }
  return line;
}

FaultCallback& faultCallback() {
  static FaultCallback callback;
  return callback;
}

const char* signalDescription(int sig) {
  switch (sig) {
    case SIGSEGV: return "runtime error: invalid memory address (SIGSEGV)";
    case SIGBUS: return "runtime error: bus error (SIGBUS)";
    case SIGFPE: return "runtime error: arithmetic fault (SIGFPE)";
    case SIGILL: return "runtime error: illegal instruction (SIGILL)";
    default: return "runtime error: fatal signal";
  }
}

void onSignal(int sig) {
  // Restore the default action first, so that a fault inside the report ends the process.
  ::signal(sig, SIG_DFL);
  if (auto& callback = faultCallback()) callback(signalDescription(sig), captureStackTrace());
  ::_exit(1);
}

}  // namespace

std::string captureStackTrace() {
  std::vector<void*> frames(128);
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  // Frame 0 is this function; the caller's frame is where the interesting part starts.
  for (int i = 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += describeFrame(frames[static_cast<size_t>(i)]);
  }
  return out;
}

void installFaultHandler(FaultCallback onFault) {
  faultCallback() = std::move(onFault);
  // A stack overflow leaves no room on the thread's own stack for the handler.
  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace norv

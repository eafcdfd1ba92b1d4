// Linked only into a test build of the updater: a manifest whose version names a fault makes the
// run raise it, so that tests can watch the fault report from the outside.
#include <csignal>
#include <stdexcept>
#include <string>

#include "driver/run.h"

namespace norv {
namespace {

void raiseNamedFault(const std::string& version) {
  if (version == "fault-exception") throw std::runtime_error("injected fault for testing");
  // The signal a stray pointer raises; raised directly so that sanitizer builds see the same fault.
  if (version == "fault-segv") std::raise(SIGSEGV);
}

const bool installed = [] {
  runHookForTesting = raiseNamedFault;
  return true;
}();

}  // namespace
}  // namespace norv

// Linked only into a test build of the updater: a manifest whose version names a fault makes the
// run raise it, so that tests can watch the fault report from the outside.
#include <stdexcept>
#include <string>

#include "driver/run.h"

namespace norv {
namespace {

void raiseNamedFault(const std::string& version) {
  if (version == "fault-exception") throw std::runtime_error("injected fault for testing");
  if (version == "fault-segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
}

const bool installed = [] {
  runHookForTesting = raiseNamedFault;
  return true;
}();

}  // namespace
}  // namespace norv

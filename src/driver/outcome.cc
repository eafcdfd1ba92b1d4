#include "driver/outcome.h"

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

#include "common/console_out.h"
#include "common/memory.h"
#include "common/path.h"
#include "common/quote.h"
#include "driver/crash_log.h"
#include "driver/run.h"
#include "driver/run_lock.h"
#include "host/compat_flag.h"
#include "host/console.h"
#include "host/fault.h"
#include "host/message_box.h"
#include "host/process.h"

namespace norv {

namespace {

// Makes the running executable's folder the working folder; a failure to change is printed as
// "Failed to chdir to <dir>: <error>" and the program carries on.
void fixWorkDir() {
  auto exe = executablePath();
  if (!exe.ok()) return;
  const Path dir = parentPath(*exe);
  if (Error err = changeDir(dir)) {
    printText("Failed to chdir to " + dir + ": " + err.message() + "\n");
  }
}

// Prints "Press Enter to exit..." and waits for a line (or the end) of standard input.
void pauseIfWindows() {
  printText("Press Enter to exit...");
  readLineFromStdin();
}

// Reports a fault caught on the main thread: the report "Panic: <description>\nStack: <stack>"
// on the console and in the crash log, the error box, the Enter prompt; then exits with status 1.
// Before it prints, the run's locks are released and the console is kept for the reporting
// thread, so that nothing else of the run prints after the report.
[[noreturn]] void reportFault(const std::string& rawDescription, const std::string& stack) {
  // The run's other threads (the download progress, the check) print nothing after this report,
  // and the locks go before the wait for a person: another updater started now goes ahead.
  keepConsoleForThisThread();
  releaseRunLocks();
  const std::string description = escapeControls(rawDescription);
  const std::string report = "Panic: " + description + "\nStack: " + stack;
  printText(report + "\n");
  writeErrorLog(report);
  messageBox("Updater Error", "發生嚴重錯誤，請查看 updater_crash.log\n\n" + description, kMessageBoxError);
  pauseIfWindows();
  std::_Exit(1);
}

// The description of the exception in flight, as its message or its type.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? std::string("exception of type ") + type->name() : "unknown exception";
  }
}

// An exception that no handler takes ends here before the stack is unwound, so the trace still
// shows where it was thrown.
void onTerminate() {
  std::string description = std::current_exception() ? describeCurrentException() : "terminate called";
  reportFault(description, captureStackTrace());
}

void armPanicHandler() {
  std::set_terminate(onTerminate);
  installFaultHandler(reportFault);
}

}  // namespace

int updaterMain() {
  keepLargeBlocksReturnable();
  restrictLibrarySearchToSystemFolder();
  setupConsole();
  fixWorkDir();
  armPanicHandler();

  if (Error err = run()) {
    // The crash log gets the text as the console shows it: escaped where a server put controls.
    const std::string text = "Update failed: " + escapeControls(err.message());
    printText(text + "\n");
    writeErrorLog(text);
    pauseIfWindows();
    std::exit(1);
  }
  setReducedColorMode16ForZGate();
  messageBox("NORV Updater", "更新完成！", kMessageBoxPlain);
  printLine({"Update done ✓"});
  return 0;
}

}  // namespace norv

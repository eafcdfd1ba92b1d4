// The program's entry sequence and its three endings: success, failure and fault.
#pragma once

#include <string>

namespace norv {

// Makes the running executable's folder the working folder; a failure to change is printed as
// "Failed to chdir to <dir>: <error>" and the program carries on.
void fixWorkDir();

// Prints "Press Enter to exit..." and waits for a line (or the end) of standard input.
void pauseIfWindows();

// Reports a fault caught on the main thread: the report "Panic: <description>\nStack: <stack>"
// on the console and in the crash log, the error box, the Enter prompt; then exits with status 1.
// Before it prints, the run's locks are released and the console is kept for the reporting
// thread, so that nothing else of the run prints after the report.
[[noreturn]] void reportFault(const std::string& description, const std::string& stack);

// The whole program: console, working folder, fault handler, one run, and its ending. Returns
// the exit status (0 after success); the failure and fault endings exit with status 1 themselves.
int updaterMain();

}  // namespace norv

// Catching faults on the main thread and describing where they happened.
#pragma once

#include <functional>
#include <string>

namespace norv {

// A readable stack trace of the calling thread, one frame a line, innermost first, with no line
// feed after the last frame.
std::string captureStackTrace();

// Installs a handler for hardware faults (segmentation fault, access violation, bus error, ...)
// that calls `onFault` with a description such as "runtime error: invalid memory address" and a
// stack trace of the faulting thread, on that thread. `onFault` must not return; when it does,
// the process ends with status 1.
using FaultCallback = std::function<void(const std::string& description, const std::string& stack)>;
void installFaultHandler(FaultCallback onFault);

}  // namespace norv

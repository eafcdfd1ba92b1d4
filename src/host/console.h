// The console: UTF-8 code pages and the Enter prompt's read.
#pragma once

namespace norv {

// Switches the console's output and then its input code page to UTF-8 (65001). Failures (no
// console) are ignored. Does nothing on hosts without code pages.
void setupConsole();

// Reads standard input up to and including the next line feed, or to its end; what was read is
// discarded and errors are ignored.
void readLineFromStdin();

}  // namespace norv

// Standard output: unbuffered, each text written whole, so that lines reach the console in order
// and at once. Standard error is never written.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace norv {

// Writes `text` to standard output in one write (on Windows through WriteFile, so that UTF-8
// reaches the console unchanged). Errors are ignored. Safe from any thread.
void printText(std::string_view text);

// Writes `parts` joined by single spaces, followed by a line feed, in one write.
void printLine(std::initializer_list<std::string_view> parts);

// Sends everything printed to `sink` instead of standard output; an empty function restores it.
// Not thread-safe: call it while nothing prints.
void setOutputForTesting(std::function<void(std::string_view)> sink);

}  // namespace norv

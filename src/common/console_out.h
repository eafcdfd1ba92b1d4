// Standard output: unbuffered, each text written whole, so that lines reach the console in order
// and at once. Standard error is never written.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace norv {

// Writes `text` to standard output in one write (on Windows through WriteFile, so that UTF-8
// reaches the console unchanged). Errors are ignored. Safe from any thread.
void printText(std::string_view text);

// From now on only the calling thread prints: what other threads print is dropped. For the report
// of a fault, so that no progress line of the run that faulted comes after it. Safe from any
// thread; the first caller keeps the console.
void keepConsoleForThisThread();

// Writes `parts` joined by single spaces, followed by a line feed, in one write. Each part is
// passed through escapeControls first: lines may carry what a server sent (a reason phrase, a
// version in a URL), which must not move the cursor, retitle the window or reorder the text.
void printLine(std::initializer_list<std::string_view> parts);

// True when standard output is a terminal (on Windows a console), where a person reads it as it
// comes; false for a pipe or a file.
bool stdoutIsTerminal();

// A line for a person watching the console (progress, a wait), shown only when standard output
// is a terminal and rewritten in place; on a pipe or a file it prints nothing at all, so that the
// output there stays the program's lines alone. Clear it before printing anything else. One
// thread at a time.
class TransientLine {
 public:
  TransientLine();
  explicit TransientLine(bool enabled) : enabled_(enabled) {}
  ~TransientLine() { clear(); }
  TransientLine(const TransientLine&) = delete;
  TransientLine& operator=(const TransientLine&) = delete;

  bool enabled() const { return enabled_; }
  // Replaces what the line shows with `text` (one line, no line feed).
  void show(std::string_view text);
  // Erases the line and puts the cursor back at its start.
  void clear();

 private:
  bool enabled_;
  size_t shownWidth_ = 0;  // characters on the line now
};

// The host's own standard output (console_out_posix.cc, console_out_win.cc): `text` written
// whole, errors ignored (on Windows through WriteFile, so that UTF-8 reaches the console
// unchanged); and whether it is a terminal. Everything else prints through printText.
void writeStdout(std::string_view text);
bool stdoutIsTerminalOnHost();

// Sends everything printed to `sink` instead of standard output; an empty function restores it.
// Not thread-safe: call it while nothing prints.
void setOutputForTesting(std::function<void(std::string_view)> sink);
// Makes stdoutIsTerminal() answer `terminal`; nullopt restores the real answer.
void setTerminalForTesting(std::optional<bool> terminal);

}  // namespace norv

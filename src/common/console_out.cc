#include "common/console_out.h"

#include <atomic>
#include <thread>
#include <utility>

#include "common/quote.h"

namespace norv {

namespace {
std::function<void(std::string_view)>& outputSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::optional<bool>& terminalOverride() {
  static std::optional<bool> terminal;
  return terminal;
}

// The only thread that may print, once a fault report has begun; no thread before that.
std::atomic<std::thread::id> consoleOwner{};

// Characters (code points) in `text`, which is how wide it shows for the texts of this program.
size_t widthOf(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}
}  // namespace

bool stdoutIsTerminal() {
  if (terminalOverride()) return *terminalOverride();
  static const bool terminal = stdoutIsTerminalOnHost();
  return terminal;
}

void setTerminalForTesting(std::optional<bool> terminal) { terminalOverride() = terminal; }

TransientLine::TransientLine() : enabled_(stdoutIsTerminal()) {}

void TransientLine::show(std::string_view text) {
  if (!enabled_) return;
  // Back to the start of the line, the new text, and blanks over what is left of the old one
  // (escape sequences are not understood by every Windows console).
  std::string out = "\r";
  out += text;
  const size_t width = widthOf(text);
  if (width < shownWidth_) {
    out.append(shownWidth_ - width, ' ');
    out.append(shownWidth_ - width, '\b');
  }
  shownWidth_ = width;
  printText(out);
}

void TransientLine::clear() {
  if (!enabled_ || shownWidth_ == 0) return;
  std::string out = "\r";
  out.append(shownWidth_, ' ');
  out += '\r';
  shownWidth_ = 0;
  printText(out);
}

void keepConsoleForThisThread() {
  std::thread::id none{};
  consoleOwner.compare_exchange_strong(none, std::this_thread::get_id());
}

void printText(std::string_view text) {
  const std::thread::id owner = consoleOwner.load();
  if (owner != std::thread::id{} && owner != std::this_thread::get_id()) return;
  if (auto& sink = outputSink()) {
    sink(text);
  } else {
    writeStdout(text);
  }
}

void printLine(std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) line += ' ';
    line += escapeControls(p);
    first = false;
  }
  line += '\n';
  printText(line);
}

void setOutputForTesting(std::function<void(std::string_view)> sink) { outputSink() = std::move(sink); }

}  // namespace norv

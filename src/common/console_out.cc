#include "common/console_out.h"

#include <utility>

namespace norv {

void writeStdout(std::string_view text);  // per platform, in env_posix.cc / env_win.cc

namespace {
std::function<void(std::string_view)>& outputSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void printText(std::string_view text) {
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
    line += p;
    first = false;
  }
  line += '\n';
  printText(line);
}

void setOutputForTesting(std::function<void(std::string_view)> sink) { outputSink() = std::move(sink); }

}  // namespace norv

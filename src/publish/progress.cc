#include "publish/progress.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace norv::publish {

std::string humanBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string progressLine(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed) {
  constexpr int kCells = 24;
  const double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  const int filled = static_cast<int>(fraction * kCells);
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kCells - filled), '-') + "] ";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  line += pct;
  line += "  " + humanBytes(done) + " / " + humanBytes(total) + "  ";
  const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
  if (seconds < 1.0 || done == 0) return line + "--/s  -- left";
  const double rate = static_cast<double>(done) / seconds;
  line += humanBytes(static_cast<uint64_t>(rate)) + "/s  ";
  const uint64_t left = done >= total ? 0 : static_cast<uint64_t>(static_cast<double>(total - done) / rate + 0.5);
  char eta[32];
  if (left >= 3600) {
    std::snprintf(eta, sizeof eta, "%llu:%02llu:%02llu left", static_cast<unsigned long long>(left / 3600),
                  static_cast<unsigned long long>(left / 60 % 60), static_cast<unsigned long long>(left % 60));
  } else {
    std::snprintf(eta, sizeof eta, "%llu:%02llu left", static_cast<unsigned long long>(left / 60),
                  static_cast<unsigned long long>(left % 60));
  }
  return line + eta;
}

ProgressBar::ProgressBar(std::ostream& out, const std::atomic<uint64_t>& done, const std::atomic<uint64_t>& total)
    : out_(out), done_(done), total_(total) {
  thread_ = std::jthread([this](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    size_t lastWidth = 0;
    do {  // at least one frame, however soon the bar is stopped
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::string line = progressLine(done_.load(), total_.load(), elapsed);
      const size_t width = line.size();
      if (width < lastWidth) line += std::string(lastWidth - width, ' ');
      lastWidth = width;
      out_ << '\r' << line << std::flush;
      for (int i = 0; i < 4 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (!stop.stop_requested());
    out_ << '\r' << std::string(lastWidth, ' ') << '\r' << std::flush;
  });
}

ProgressBar::~ProgressBar() { stop(); }

void ProgressBar::stop() {
  if (stopped_) return;
  stopped_ = true;
  thread_.request_stop();
  thread_.join();
}

}  // namespace norv::publish

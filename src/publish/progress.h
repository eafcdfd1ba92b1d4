// The publisher's progress bar, drawn on one terminal line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

namespace norv::publish {

// "1.5 MiB", "12 B", "3.0 GiB": binary units, one decimal from KiB on.
std::string humanBytes(uint64_t bytes);

// One frame of the bar for `done` of `total` bytes after `elapsed`: a 24-cell bar, the percentage,
// "done / total", the rate and the time left, e.g.
// "[############------------]  50%  1.0 GiB / 2.0 GiB  100.0 MiB/s  0:10 left". Rate and time
// left show "--" until a second has passed or while nothing is done. Pure.
std::string progressLine(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed);

// Redraws progressLine on `out` with a carriage return every 200 ms from its own thread, reading
// the two counters, from the first frame on until stop() (also called by the destructor), which
// clears the line.
class ProgressBar {
 public:
  ProgressBar(std::ostream& out, const std::atomic<uint64_t>& done, const std::atomic<uint64_t>& total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void stop();

 private:
  std::ostream& out_;
  const std::atomic<uint64_t>& done_;
  const std::atomic<uint64_t>& total_;
  std::jthread thread_;
  bool stopped_ = false;
};

}  // namespace norv::publish

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "common/threads.h"

namespace norv {

unsigned coreCount() {
  // A process kept to some cores (start /affinity, a job object) would otherwise start a thread
  // for every core and have them take turns. A process whose threads span several processor
  // groups gets no mask: then every core counts.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace norv

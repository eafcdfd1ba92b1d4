#include <sched.h>

#include <algorithm>
#include <thread>

#include "common/threads.h"

namespace norv {

unsigned coreCount() {
  // A process kept to some cores (taskset, a container's cpuset) would otherwise start a thread
  // for every core of the machine and have them take turns.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int count = CPU_COUNT(&allowed); count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace norv

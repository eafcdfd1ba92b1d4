#include <gtest/gtest.h>
#include <sched.h>

#include "common/threads.h"

namespace norv {
namespace {

// The cores a thread is kept to, not the machine's: four threads on one allowed core only take
// turns.
TEST(CoreCount, CountsOnlyTheCoresThisThreadMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned restricted = coreCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(restricted, 1u);
  EXPECT_EQ(coreCount(), static_cast<unsigned>(CPU_COUNT(&before)));
  EXPECT_EQ(threadCount(0, 64), static_cast<unsigned>(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace norv

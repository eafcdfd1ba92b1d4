// Calendar time on POSIX hosts, following TZ as localtime does.
#include <ctime>

#include "common/clock.h"

namespace norv {

std::tm localCalendarTime(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  return tm;
}

std::tm utcCalendarTime(std::time_t when) {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  return tm;
}

}  // namespace norv

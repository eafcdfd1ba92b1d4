// Calendar time of the host (clock_posix.cc, clock_win.cc).
#pragma once

#include <ctime>

namespace norv {

// `when` broken down in the local zone (following TZ as localtime does).
std::tm localCalendarTime(std::time_t when);
// `when` broken down in UTC.
std::tm utcCalendarTime(std::time_t when);

}  // namespace norv

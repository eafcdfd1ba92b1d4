// Calendar time on Windows, in the system's time zone.
#include <windows.h>

#include <cstdint>
#include <ctime>

#include "common/clock.h"

namespace norv {

namespace {

// Windows times count 100 ns steps since 1601-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

FILETIME toFileTime(std::time_t when) {
  const int64_t ticks = static_cast<int64_t>(when) * 10000000LL + kUnixEpochAsFileTime;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

std::tm toTm(const SYSTEMTIME& st) {
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_wday = st.wDayOfWeek;
  const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  tm.tm_yday = kDaysBefore[tm.tm_mon] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace

std::tm utcCalendarTime(std::time_t when) {
  const FILETIME ft = toFileTime(when);
  SYSTEMTIME utc{};
  ::FileTimeToSystemTime(&ft, &utc);
  std::tm tm = toTm(utc);
  tm.tm_isdst = 0;
  return tm;
}

std::tm localCalendarTime(std::time_t when) {
  // The system's time zone, not the C runtime's reading of TZ (which understands only its own
  // "XXX-8" form and takes anything else as UTC).
  const FILETIME ft = toFileTime(when);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  ::FileTimeToSystemTime(&ft, &utc);
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return utcCalendarTime(when);
  return toTm(local);
}

}  // namespace norv

/*
 * Appends failures to a log, each under a local timestamp. The offset from UTC is found by reading
 * the local calendar time as if it were UTC and subtracting the instant; the timestamp is then
 * made by shifting the instant by that offset and formatting it as UTC.
 */
#include "driver/crash_log.h"

#include <cstdio>
#include <cstdlib>

#include "common/clock.h"

namespace norv {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year starting in March is 1969: era 4, yoe 369, doy 306, doe 135080, and 4
  // * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

long localUtcOffset(std::time_t when) {
  const std::tm tm = localCalendarTime(when);
  const long long localSeconds =
      daysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
          86400 +
      tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  return static_cast<long>(localSeconds - static_cast<long long>(when));
}

std::string formatLogTimestamp(std::time_t when, long utcOffsetSeconds) {
  const std::tm tm = utcCalendarTime(when + utcOffsetSeconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (utcOffsetSeconds == 0) return out + "Z";
  // The sign is written apart: -12600 becomes 210 minutes, hence -03:30.
  const long minutes = std::labs(utcOffsetSeconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", utcOffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

void writeErrorLog(Env& env, const Path& logPath, std::string_view msg) {
  auto file = env.open(logPath, OpenMode::kAppend);
  if (!file.ok()) return;
  const std::time_t now = std::time(nullptr);
  (void)(*file)->write(formatLogTimestamp(now, localUtcOffset(now)) + "\n");
  (void)(*file)->write(std::string(msg) + "\n\n");
  (void)(*file)->close();
}

}  // namespace norv

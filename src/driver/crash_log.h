// The crash log, "updater_crash.log" in the working folder, to which failures are appended.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/env.h"

namespace norv {

inline constexpr char kCrashLogName[] = "updater_crash.log";

// `when` as RFC 3339 at whole seconds in the zone `utcOffsetSeconds` east of UTC:
// "2026-12-15T04:09:46Z" for offset 0, else with "+08:00" / "-03:30".
std::string formatLogTimestamp(std::time_t when, long utcOffsetSeconds);

// The local zone's offset from UTC at `when`, following TZ as localtime does.
long localUtcOffset(std::time_t when);

// Appends one entry (timestamp line, `msg`, an empty line) to `logPath`, creating it with
// permission 0644. Every failure is silent.
void writeErrorLog(Env& env, const Path& logPath, std::string_view msg);
inline void writeErrorLog(std::string_view msg) { writeErrorLog(defaultEnv(), kCrashLogName, msg); }

}  // namespace norv

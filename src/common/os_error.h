// Turning host error codes into Error values (os_error_posix.cc, os_error_win.cc).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norv {

// The system's English description of `code` (errno on POSIX, a Win32 error code on Windows),
// without a trailing line break.
std::string systemErrorText(int code);

// What `code` tells callers without its text: kNotFound for a missing file or folder on its
// path, kTimeout for a time-out, else kOther.
ErrorKind systemErrorKind(int code);

// "<op> <path>: <system text>", of systemErrorKind(code) (os_error.cc, the same on every host).
Error osError(std::string_view op, std::string_view path, int code);

}  // namespace norv

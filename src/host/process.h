// The process's place in the file system.
#pragma once

#include <string>

#include "common/env.h"
#include "common/error.h"

namespace norv {

// The full path of the running executable.
Result<Path> executablePath();
// Makes `dir` the working folder.
Error changeDir(const Path& dir);
// The working folder.
Result<Path> currentDir();
// `path` made absolute against the working folder (no symlinks resolved).
Result<Path> absolutePath(const Path& path);
// The system's temporary folder: TMPDIR or /tmp on POSIX, GetTempPathW on Windows.
Path systemTempDir();

}  // namespace norv

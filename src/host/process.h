// The process's place in the file system.
#pragma once

#include <string>

#include "common/env.h"
#include "common/error.h"

namespace norv {

// Makes every library that the process loads from here on come from the system folder only, never
// from the executable's folder or the working folder, where anyone who can write a game file could
// place a library of the same name. The Windows build loads its libraries that Windows does not
// always take from the system folder (bcrypt, crypt32) only when they are first used, after this
// (delay-loaded). Call it first thing in main. Does nothing where the host has no such search.
void restrictLibrarySearchToSystemFolder();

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

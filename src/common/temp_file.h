// Files written under a temporary name beside their target and then renamed onto it.
#pragma once

#include <memory>
#include <string_view>

#include "common/env.h"

namespace norv {

// A new file, open for reading and writing.
struct TempFile {
  Path path;
  std::unique_ptr<File> file;
};

// Creates a new file beside `target` named "<target>.<token>.part", where the token (eight hex
// digits) makes the name one that no other process or thread uses at the same moment: the file
// is created exclusively (OpenMode::kCreateNew), so what its creator writes and checks is what it
// later renames. Fails with the open error of the last try. Any thread.
Result<TempFile> createTempBeside(Env& env, const Path& target);

// True when `name` is the name of a temporary file of the file named `targetName`.
bool isTempNameOf(std::string_view name, std::string_view targetName);

// Removes the temporary files of `target` that an interrupted run left in its folder. Failures
// are ignored. Only for a caller that holds the lock keeping other writers of `target` away.
void removeStaleTemps(Env& env, const Path& target);

// Removes every temporary file (a name that ends in ".part") in the tree below `root`. Failures
// are ignored. Only for a caller that holds the lock keeping other writers of the tree away.
void sweepTemps(Env& env, const Path& root);

}  // namespace norv

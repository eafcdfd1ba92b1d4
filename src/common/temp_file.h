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

// Told of each name that createTempBeside tries, so that a record of the temporary files a process
// makes can outlive it when it is killed: before the file is created (creating), and then either
// once it exists (created) or when the name turned out to be taken (notCreated). Called on the
// creating thread.
class TempFileNotes {
 public:
  virtual ~TempFileNotes() = default;
  virtual void creating(const Path& path) = 0;
  virtual void created(const Path& path) = 0;
  virtual void notCreated(const Path& path) = 0;
};

// Creates a new file beside `target` named "<target>.<token>.part", where the token (eight hex
// digits) makes the name one that no other process or thread uses at the same moment: the file
// is created exclusively (OpenMode::kCreateNew), so what its creator writes and checks is what it
// later renames. `notes`, when given, is told of every name tried. Fails with the open error of
// the last try. Any thread.
Result<TempFile> createTempBeside(Env& env, const Path& target, TempFileNotes* notes = nullptr);

// True when `name` is the name of a temporary file of the file named `targetName`.
bool isTempNameOf(std::string_view name, std::string_view targetName);

// True when `name` is the name of a temporary file of some file: "<name>.<token>.part".
bool isTempName(std::string_view name);

// Writes `data` to a new temporary file beside `path` (createTempBeside), flushes it to the disk
// when `flush` is set, and renames it onto `path`, which holds its old content or the new one at
// every moment. A failure removes the temporary file and leaves `path` as it was.
Error replaceFileWith(Env& env, const Path& path, std::string_view data, bool flush);

// Removes every temporary file (a name that ends in ".part") in the tree below `root`, which
// only this program writes. Links (and junctions) are neither followed nor removed, so each real
// folder below `root` is visited once and nothing outside it is touched. Failures are ignored.
// Only for a caller that holds the lock keeping other writers of the tree away.
void sweepTemps(Env& env, const Path& root);

}  // namespace norv

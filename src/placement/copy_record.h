// A record of the temporary copies that moves across drives make beside game files.
//
// A move that copies writes the new file beside the old one under a temporary name and renames it
// into place. A process killed while it copies leaves that file behind in the player's folder. The
// run notes each name in a record in its work area before it creates the file, and the file's
// identity once it exists; the next run removes what the record names, and only files that are
// still the very files it made. No name pattern is ever used to decide, so a file that merely looks
// like a copy (a player's own, or one that a release lists) is never removed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/temp_file.h"

namespace norv {

// Notes the names of the copies in the record file `recordFile` (created at the first note,
// appended to, one write per note), each made absolute with `absolute` (a path that it cannot make
// absolute is noted as it is). A copy whose note cannot be written is still made: the record only
// serves the clean-up. Any thread.
class CopyRecord final : public TempFileNotes {
 public:
  using MakeAbsolute = std::function<Result<Path>(const Path&)>;
  CopyRecord(Env& env, Path recordFile, MakeAbsolute absolute);
  ~CopyRecord() override;

  void creating(const Path& path) override;
  void created(const Path& path) override;
  void notCreated(const Path& path) override;

 private:
  void note(char what, const FileId* id, const Path& path);

  Env& env_;
  const Path recordFile_;
  const MakeAbsolute absolute_;
  std::mutex mu_;
  std::unique_ptr<File> file_;  // open once the first note is written
};

// Removes each file that the record at `recordFile` names and that is still the file that the run
// which wrote the record made, unless `keep` holds for its path; then removes the record. A file
// noted with its identity must still have it; a file noted only as about to be created (its run was
// killed at that moment) is removed when it is there, unless the record says the name was taken.
// Reads the record once and lists no folder; every failure is ignored (a file that cannot be
// removed now is not noted again). Returns the paths removed. Only while holding the lock of the
// work area that holds the record, before any copy of this run is noted.
std::vector<Path> removeRecordedCopies(Env& env, const Path& recordFile, const std::function<bool(const Path&)>& keep);

}  // namespace norv

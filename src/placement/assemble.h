// Building a game file from cached chunks and putting it in place.
#pragma once

#include <memory>

#include "common/env.h"
#include "common/file_ops.h"
#include "release/chunk_cache.h"
#include "release/records.h"

namespace norv {

struct AssemblyPlaces {
  Path cacheDir;  // the chunk cache
  Path stageDir;  // staging files mirror the game tree below it
  Path gameDir;   // destinations are relative to it; empty means the working folder
  // Told of every temporary copy that a move across drives makes beside a game file; may be null.
  TempFileNotes* copies = nullptr;
};

// A game file built and verified in the staging folder, waiting to be put in place.
struct StagedFile {
  Path stage;  // the complete, closed staging file
  Path dest;   // the game file that it replaces
};

// Builds the game file `fe` from its chunks and puts it in place of the old one: stageGameFile,
// then placeStagedFile.
//
// The chunks are copied in list order, in one pass each, into a new staging file
// `stageDir`/<fe.Path in host form>.<token>.part (createTempBeside; its folders are created) while
// a SHA-256 runs over the same bytes. A chunk whose cache path (below `cacheDir`) has no status is
// fetched with `download` first; chunks are opened with openWithRetry (20 tries from 25 ms). When
// the digest text equals `fe.SHA256`, the staging file is closed, the destination's folders are
// created and the staging file is renamed onto the game file at `gameDir`/<fe.Path in host form>
// (retryRename, 30 tries from 50 ms, copying to a temporary file beside it first when the folders
// lie on different drives; `places.copies` is told of that file). The old game file is never
// removed before: the destination holds the old file or the whole new one at every moment.
//
// When the digest differs, each distinct chunk of the file is hashed in the cache; damaged ones
// are removed and fetched again with `download`, and the file is assembled once more. If no
// chunk was damaged, or the second assembly differs too, the result is
// "file <fe.Path as written> hash mismatch".
//
// Every other failure returns the failing operation's error unchanged. A failure after the
// staging file was created closes and removes it; the old game file stays as it was after every
// failure. A path or chunk digest that fails checkManifestPath or checkChunkDigest
// (release/names.h) is refused with their error before any file is touched. Memory use is one 1 MiB copy
// buffer. Main thread only.
Error assembleAndReplace(Env& env, const AssemblyPlaces& places, const FileEntry& fe, const ChunkDownloader& download);

// The first half of assembleAndReplace: the staging file, complete, verified and closed. Its
// errors are those described above, and each leaves no staging file behind. Safe to call from
// one thread while others fetch chunks into the cache.
Result<StagedFile> stageGameFile(Env& env, const AssemblyPlaces& places, const FileEntry& fe,
                                 const ChunkDownloader& download);

// stageGameFile in steps, for a caller that appends each chunk as soon as it is at hand: begin()
// checks the path and the digests and creates the staging file, appendNext() adds the next chunk
// in list order, and finish() appends what remains and compares the digest, repairing damaged
// chunks as stageGameFile does. Each call's errors are stageGameFile's. After an error from
// appendNext() the build is over and leaves no staging file; destroying a build that finish() did
// not end removes its staging file. One thread at a time.
class StagingBuild {
 public:
  static Result<std::unique_ptr<StagingBuild>> begin(Env& env, const AssemblyPlaces& places, const FileEntry& fe,
                                                     const ChunkDownloader& download);
  ~StagingBuild();
  StagingBuild(const StagingBuild&) = delete;
  StagingBuild& operator=(const StagingBuild&) = delete;

  // Chunks appended so far: the next one to append is the file's chunk of this index.
  size_t appended() const;
  bool complete() const;
  Error appendNext();
  Result<StagedFile> finish();

 private:
  struct State;
  explicit StagingBuild(std::unique_ptr<State> state);
  // Opens a new staging file and starts again from the first chunk.
  Error restart();
  // Appends what remains, closes the staging file and tells whether the digest matches; a
  // mismatch or an error leaves no staging file.
  Result<bool> appendRestAndCompare();
  std::unique_ptr<State> state_;
};

// The second half: renames `staged` onto its game file as described above. A failure removes the
// staging file and leaves the game file as it was.
Error placeStagedFile(Env& env, const AssemblyPlaces& places, const StagedFile& staged);

// Removes a staging file that will not be put in place.
void discardStagedFile(Env& env, const StagedFile& staged);

}  // namespace norv

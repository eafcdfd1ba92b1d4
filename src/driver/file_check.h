// Comparing the listed game files with their digests, on every core.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/digest_text.h"
#include "common/env.h"
#include "release/chunking.h"

namespace norv {

// One file to compare: where it is, the digest text it should have, and the size the manifest
// gives it (which only helps to share the work out evenly and to choose how to read it).
struct FileToCheck {
  Path path;
  const DigestText* want = nullptr;
  uint64_t expectedSize = 0;
};

// How far a check has come: files compared, of how many, and bytes hashed.
struct CheckProgress {
  size_t done = 0;
  size_t total = 0;
  uint64_t bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// What the check found out about one file.
struct FileVerdict {
  bool same = false;  // it matches its digest (never, for CheckOptions::onDiffers)
  bool read = false;  // it was read to its end (false: missing or unreadable)
  // The lengths of its pieces, when it differs and was cut (CheckOptions::cutWhenSizeDiffers).
  const std::vector<uint32_t>* pieces = nullptr;
};

struct CheckOptions {
  unsigned workers = 0;  // threads hashing at once; 0: one per core
  // The cores that the check may keep busy; 0: the machine's. A large file is read ahead on a
  // thread of its own only while fewer files than this are being hashed.
  unsigned cores = 0;
  // Whether a thread may hash several files at once, where the CPU hashes a few streams faster
  // together than one after another (Sha256Lanes); false: one file at a time.
  bool lanes = true;
  // When set, a file whose size differs from its expected size (so that it cannot match unless
  // the manifest is wrong about the size) is also cut with these limits in the same read, and
  // its piece lengths are kept for the files that differ.
  std::optional<ChunkLimits> cutWhenSizeDiffers;
  // Called on the calling thread every `every` while the check runs (not at all for a check that
  // ends sooner).
  std::function<void(const CheckProgress&)> onProgress;
  std::chrono::milliseconds every{250};
  // Called on the calling thread for each file that does not match, soon after it has been
  // checked, with its index in the files given; `pieces` lives as long as the check. The order is
  // the order of completion. (Files that match are not told: a check that finds nothing to do
  // costs no more for it.)
  std::function<void(size_t index, const FileVerdict& verdict)> onDiffers;
};

// What the check found.
struct CheckedFiles {
  std::vector<bool> same;  // for each file, in order: whether it matches
  // For the differing files that were cut (CheckOptions::cutWhenSizeDiffers), by index: the
  // lengths of their pieces, in order.
  std::map<size_t, std::vector<uint32_t>> pieces;
};

// For each of `files`, in the same order, whether its digest text equals `*want` exactly (letter
// case included). A file that is missing, cannot be opened or cannot be read to its end does not
// match. Files are hashed on several threads at once, those of 64 KiB or more first (the largest
// first), then the smaller ones in the order given, each thread taking the next file as it gets
// free. Where the CPU hashes a few streams at once faster than one (Sha256Lanes), each thread
// hashes up to three files together, one in each lane. Each thread keeps its own read buffers, so
// memory stays bounded however many files there are. Call from one thread.
CheckedFiles checkFiles(Env& env, const std::vector<FileToCheck>& files, const CheckOptions& options = {});

}  // namespace norv

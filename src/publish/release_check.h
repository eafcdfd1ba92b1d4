// The release doctor: checks a release folder the way a client would read it, and more.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"

namespace norv::publish {

struct CheckResult {
  std::vector<std::string> problems;  // one line each, in the order found
  size_t manifests = 0;               // manifests checked
  size_t chunks = 0;                  // distinct chunks checked
  size_t files = 0;                   // distinct file entries whose chunks were joined and hashed
};

// Checks the release folder `dir` against the raw 32-byte Ed25519 `publicKey`:
// - index.json reads as a release index, its latest names a manifest that exists, and latest is
//   among its releases;
// - each manifest checked (every release of the index and the fallback manifest.json, or only
//   release `onlyVersion` when it is not empty) has a signature beside it that verifies, reads by
//   the reading rules, states its own version, and lists only paths that checkGamePath accepts
//   and that findCaseCollisions finds no clash among;
// - every chunk it names exists under chunks/ with the size and digest listed;
// - each file's chunks, joined in order, have the file's size and digest;
// - no temporary file of a stopped publisher is left (findLeftovers).
// Problems are collected, not returned as errors; identical chunks and file entries shared by
// several manifests are checked once. Uses `workers` threads (0: one per core). Call from one
// thread.
CheckResult checkReleaseFolder(Env& env, const Path& dir, const std::string& publicKey, std::string_view onlyVersion,
                               unsigned workers = 0);

// Where a release is read from: a folder, or a server (a CDN, a bucket's web address). Safe for
// several threads at once.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // How a problem names the object `name` ("index.json", "chunks/ab/ab12..."): its path or URL.
  virtual std::string where(const std::string& name) const = 0;
  // The object's content; kNotFound when it is not there.
  virtual Result<std::string> read(const std::string& name) = 0;
  // The object's size, without its content; kNotFound when it is not there.
  virtual Result<uint64_t> size(const std::string& name) = 0;
  // Objects that should not be there (temporary files of a stopped publisher), by where().
  virtual std::vector<std::string> leftovers() = 0;
};

// The checks of checkReleaseFolder on any source. With `deep`, every chunk is read and hashed and
// the files' joins are checked; without, a chunk is only asked for its size.
CheckResult checkRelease(ReleaseSource& source, const std::string& publicKey, std::string_view onlyVersion, bool deep,
                         unsigned workers = 0);

// The release that an https server publishes at `baseURL` (as the updater's NORV_BASE_URL names
// it), read the way a player's updater reads it. A missing object may be answered with 404 or,
// by a store that hides its listing, 403: both count as missing.
std::unique_ptr<ReleaseSource> releaseAtURL(std::string baseURL);

}  // namespace norv::publish

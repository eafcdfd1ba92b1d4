// The release doctor: checks a release folder the way a client would read it, and more.
#pragma once

#include <functional>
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

}  // namespace norv::publish

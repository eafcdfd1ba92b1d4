// The fixture of the chunk download tests: a cache in a temporary folder, an Env that records
// pauses and fails what a test asks, and a scripted server.
#pragma once

#include <string>
#include <vector>

#include "common/path.h"
#include "common/sha256.h"
#include "release/chunk_cache.h"
#include "testing/fake_http.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"
#include "transfer/chunk_download.h"

namespace norv {

inline const std::string kContent = "the bytes of one chunk, long enough to arrive in several pieces";

// A cache in a temporary folder, the FaultEnv recording pauses, and a scripted server.
struct ChunkFixture {
  testkit::TempDir dir;
  testkit::FaultEnv env{defaultEnv()};
  testkit::FakeHttp http;
  std::string hash = sha256Hex(kContent);
  ChunkSource source{&env, &http, "https://cdn.test/client//", dir / "cache"};

  std::string url() const { return "https://cdn.test/client/chunks/" + hash.substr(0, 2) + "/" + hash; }
  Path dst() const { return chunkCachePath(source.cacheDir, hash); }
  // Matches the temporary files of this chunk in FaultEnv rules.
  Path tmpPattern() const { return dst() + ".*"; }
  bool exists(const Path& p) { return defaultEnv().stat(p).ok(); }
  // Files created for writing, in order.
  std::vector<Path> creates() const { return env.createdNew(); }
  // Temporary files in the chunk's folder.
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    auto entries = defaultEnv().listDir(parentPath(dst()));
    if (!entries.ok()) return out;
    for (const DirEntry& e : *entries) {
      if (e.name.ends_with(".part")) out.push_back(e.name);
    }
    return out;
  }
};

inline Error timeoutBeforeHead(const std::string& url) {
  return Error::withCause("Get \"" + url +
                              "\": Operation timed out after 240000 milliseconds with 0 bytes received"
                              " (Client.Timeout exceeded while awaiting headers)",
                          Error::make("Operation timed out", ErrorKind::kTimeout), ErrorKind::kTimeout);
}

}  // namespace norv

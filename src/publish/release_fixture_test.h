// The fixture of the publisher's release tests: a small game folder, a signing key and an
// output folder, with helpers to publish into it and look at what was written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "publish/keys.h"
#include "publish/release_check.h"
#include "publish/release_writer.h"
#include "release/verify.h"
#include "testing/temp_dir.h"

namespace norv::publish {

namespace fs = std::filesystem;
inline constexpr size_t kMiB = 1024 * 1024;

// The standard fixes the output of mt19937_64, so equal n and seed give equal bytes in each run,
// and the chunk cuts repeat too. Each byte keeps the low eight bits of one draw.
inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// A signing key in a temporary folder.
struct TestKey {
  testkit::TempDir dir;
  std::string publicText;
  std::string seed;
  std::string publicRaw;
  // The key file has to be created before it is loaded from the same path. The tests need both
  // public forms: authenticateManifest takes the text, checkReleaseFolder the raw bytes.
  TestKey() {
    publicText = createKeyFile(dir / "k").value();
    seed = loadPrivateKey(dir / "k").value();
    publicRaw = parseEd25519PubRaw(publicText).value();
  }
};

inline std::vector<std::string> chunkFiles(const Path& releaseDir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(releaseDir) / "chunks")) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  // Directory order is unspecified, and callers compare these lists with == and with
  // std::includes, which needs sorted ranges.
  std::sort(out.begin(), out.end());
  return out;
}

// Every file below `dir` (relative path -> content), folders included as empty entries ending in '/'.
inline std::map<std::string, std::string> snapshot(const Path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      // Listing folders too lets a comparison catch a new folder that holds no files.
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    // The byte counts in the tests rest on these sizes: 6 MiB, 5, 0, 6 and 15 bytes.
    game_.write("data/big.pak", randomBytes(6 * kMiB, 1));
    game_.write("data/small.txt", "hello");
    game_.write("empty.dat", "");
    game_.write("_self/helper.dll", "helper");
    game_.write("Updater.exe", "updater program");
  }

  ReleaseOptions options(const std::string& version, const Path& to) const {
    ReleaseOptions o;
    o.version = version;
    o.gameDir = game_.path();
    o.releaseDir = to;
    o.appId = "norv";
    // A fixed time keeps utcNow() out of the manifest, so that two runs can be compared byte for
    // byte.
    o.createdAt = "2025-01-02T03:04:05Z";
    o.workers = 3;
    return o;
  }

  // Publishes into the same out_ each time, so a second call adds to the index that the first one
  // wrote.
  Result<ReleaseSummary> publish(const std::string& version) {
    return publishRelease(defaultEnv(), options(version, out_.path()), key_.seed);
  }

  std::vector<std::string> check(std::string_view only = "") {
    return checkReleaseFolder(defaultEnv(), out_.path(), key_.publicRaw, only, 2).problems;
  }

  TestKey key_;
  testkit::TempDir game_;
  testkit::TempDir out_;
};

}  // namespace norv::publish

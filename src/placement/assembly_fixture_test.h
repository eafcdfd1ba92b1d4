// The fixture of the assembly and staging tests: a game folder, a staging folder and a chunk
// cache in one temporary folder, and a stand-in for the release server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/sha256.h"
#include "placement/assemble.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv {

// A game folder, a staging folder and a chunk cache in one temporary folder, with a stand-in for
// the release server that the `download` callback fetches from.
class AssembleTest : public ::testing::Test {
 protected:
  AssembleTest() : places_{dir_ / "cache", dir_ / "stage", dir_ / "game"} {}

  // Registers `content` on the server and, when `cached`, puts it in the cache. Returns its digest.
  std::string chunk(const std::string& content, bool cached = true) {
    const std::string hash = sha256Hex(content);
    server_[hash] = content;
    if (cached) putInCache(hash, content);
    return hash;
  }

  void putInCache(const std::string& hash, const std::string& content) {
    dir_.write("cache/" + hash.substr(0, 2) + "/" + hash, content);
  }

  Path cachePath(const std::string& hash) const { return chunkCachePath(places_.cacheDir, hash); }

  FileEntry entry(const std::string& path, const std::vector<std::string>& hashes) {
    FileEntry fe;
    fe.Path = path;
    std::string whole;
    for (const std::string& h : hashes) {
      fe.Chunks.push_back(Chunk{h, static_cast<int64_t>(server_[h].size())});
      whole += server_[h];
    }
    fe.SHA256 = sha256Hex(whole);
    fe.Size = static_cast<int64_t>(whole.size());
    return fe;
  }

  Error assemble(const FileEntry& fe) { return assembleAndReplace(env_, places_, fe, download_); }

  std::vector<std::string> stagingFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(places_.stageDir, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path().string());
    }
    return out;
  }

  testkit::TempDir dir_;
  testkit::FaultEnv env_{defaultEnv()};
  AssemblyPlaces places_;
  std::map<std::string, std::string> server_;  // digest -> content served
  std::vector<std::string> downloads_;
  Error downloadError_;
  ChunkDownloader download_ = [this](const std::string& hash) -> Error {
    downloads_.push_back(hash);
    if (downloadError_) return downloadError_;
    putInCache(hash, server_.at(hash));
    return {};
  };
};

}  // namespace norv

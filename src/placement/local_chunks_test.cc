#include "placement/local_chunks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "release/chunk_cache.h"
#include "release/chunking.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

using testkit::FaultEnv;
using testkit::Op;
using testkit::TempDir;

// Small chunks, so that a few KiB make many of them.
constexpr ChunkLimits kLimits{64, 256, 1024};

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A manifest entry for `data` cut as the publisher cuts it.
FileEntry entryFor(const std::string& path, const std::string& data) {
  FileEntry fe;
  fe.Path = path;
  fe.Size = static_cast<int64_t>(data.size());
  fe.SHA256 = sha256Hex(data);
  std::string_view rest = data;
  for (size_t len : chunkLengths(data, kLimits)) {
    fe.Chunks.push_back(Chunk{sha256Hex(rest.substr(0, len)), static_cast<int64_t>(len)});
    rest.remove_prefix(len);
  }
  return fe;
}

class LocalChunksTest : public ::testing::Test {
 protected:
  LocalChunksTest() { manifest_.Chunking = describeChunking(kLimits); }

  // The needed chunks of `entries` that the cache lacks (here: all of them).
  std::unordered_set<std::string> needOf(const std::vector<const FileEntry*>& entries) {
    std::unordered_set<std::string> need;
    for (const FileEntry* fe : entries) {
      for (const Chunk& c : fe->Chunks) need.insert(c.SHA256);
    }
    return need;
  }

  LocalChunkCount take(Env& env, std::vector<const FileEntry*> changed, std::vector<const FileEntry*> upToDate,
                       std::unordered_set<std::string>& need, const TempDir* in = nullptr,
                       std::vector<const std::vector<uint32_t>*> pieces = {},
                       std::function<void(const LocalChunkProgress&)> onProgress = {}) {
    const TempDir& d = in != nullptr ? *in : dir_;
    LocalChunkSources sources{&manifest_,  std::move(changed), std::move(pieces), std::move(upToDate),
                              d / "game", d / "cache",        2};
    sources.onProgress = std::move(onProgress);
    sources.every = std::chrono::milliseconds(1);
    return takeChunksFromLocalFiles(env, sources, need);
  }

  // The files in the cache: every one is a chunk with the content its name says.
  std::set<std::string> cached(const TempDir* in = nullptr) {
    const TempDir& d = in != nullptr ? *in : dir_;
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(d / "cache", ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string name = it->path().filename().string();
      EXPECT_EQ(fileSha256Hex(defaultEnv(), it->path().string()).value(), name) << "not a verified chunk";
      out.insert(name);
    }
    return out;
  }

  TempDir dir_;
  Manifest manifest_;
};

TEST_F(LocalChunksTest, InsertionInTheMiddleLeavesOnlyTheChunksAroundItToFetch) {
  const std::string oldData = randomBytes(40000, 1);
  const std::string newData = oldData.substr(0, 20000) + randomBytes(700, 2) + oldData.substr(20000);
  dir_.write("game/data/big.bin", oldData);
  const FileEntry fe = entryFor("data/big.bin", newData);
  auto need = needOf({&fe});
  const size_t before = need.size();

  FaultEnv env(defaultEnv());
  const LocalChunkCount count = take(env, {&fe}, {}, need);

  EXPECT_EQ(count.filesRead, 1u);
  EXPECT_GT(count.chunks, before - 6) << "most chunks should come from the old file";
  EXPECT_GE(need.size(), 1u) << "the inserted bytes are in no old chunk";
  EXPECT_LE(need.size(), 5u);
  EXPECT_EQ(count.chunks + need.size(), before);
  // What was taken is exactly what left `need`, each stored under its digest.
  std::set<std::string> want;
  for (const Chunk& c : fe.Chunks) {
    if (need.count(c.SHA256) == 0) want.insert(c.SHA256);
  }
  EXPECT_EQ(cached(), want);  // no temporary file left either
  EXPECT_TRUE(env.everyFileClosedOnce());
}

TEST_F(LocalChunksTest, OldVersionThatTheCheckCutIsReadOnlyWhereAPieceCanBeNeeded) {
  // The check read the old file once and cut it; here only its pieces of a needed length are read,
  // each once, and far fewer bytes than the file holds.
  const std::string oldData = randomBytes(60000, 21);
  std::string newData = oldData.substr(0, 30000) + randomBytes(300, 22) + oldData.substr(30000);
  dir_.write("game/big.bin", oldData);
  const FileEntry fe = entryFor("big.bin", newData);
  std::vector<uint32_t> pieces;
  for (size_t len : chunkLengths(oldData, kLimits)) pieces.push_back(static_cast<uint32_t>(len));

  auto viaPieces = needOf({&fe});
  FaultEnv env(defaultEnv());
  const LocalChunkCount count = take(env, {&fe}, {}, viaPieces, nullptr, {&pieces});

  // The same chunks as cutting the whole file again would find...
  TempDir other;
  other.write("game/big.bin", oldData);
  auto viaCut = needOf({&fe});
  take(defaultEnv(), {&fe}, {}, viaCut, &other);
  EXPECT_EQ(viaPieces, viaCut);
  EXPECT_EQ(cached(), cached(&other));
  EXPECT_GT(count.chunks, 10u);
  // ...with no byte read twice.
  EXPECT_LE(env.bytesRead(dir_ / "game/big.bin"), oldData.size());
  EXPECT_TRUE(env.everyFileClosedOnce());

  // Pieces of no needed length: the file is not even opened.
  const FileEntry unrelated = entryFor("big.bin", randomBytes(5000, 23));
  std::vector<uint32_t> odd = {7, 11, 13};
  auto need = needOf({&unrelated});
  FaultEnv quiet(defaultEnv());
  EXPECT_EQ(take(quiet, {&unrelated}, {}, need, nullptr, {&odd}).filesRead, 0u);
  EXPECT_EQ(quiet.count(Op::kOpen), 0);
}

TEST_F(LocalChunksTest, ChunkSharedWithAnUpToDateFileIsReadAtItsOffset) {
  const std::string shared = randomBytes(3000, 3);
  const std::string sameData = randomBytes(5000, 4) + shared;
  const std::string newData = shared + randomBytes(2000, 5);
  dir_.write("game/same.bin", sameData);
  const FileEntry same = entryFor("same.bin", sameData);
  const FileEntry changed = entryFor("new.bin", newData);  // no old version on disk
  auto need = needOf({&changed});

  const LocalChunkCount count = take(defaultEnv(), {&changed}, {&same}, need);
  // The chunks of `shared` that both files cut alike came from same.bin.
  EXPECT_GT(count.chunks, 0u);
  for (const std::string& hash : cached()) EXPECT_EQ(need.count(hash), 0u);
  EXPECT_EQ(count.chunks + need.size(), needOf({&changed}).size());
}

TEST_F(LocalChunksTest, NothingWithoutAKnownChunking) {
  const std::string data = randomBytes(8000, 6);
  dir_.write("game/a.bin", data);
  const FileEntry fe = entryFor("a.bin", data + "!");
  struct Case {
    const char* name;
    std::optional<ChunkingInfo> chunking;
  };
  ChunkingInfo unknown = describeChunking(kLimits);
  unknown.Algorithm = "some-other-cdc";
  ChunkingInfo absurd = describeChunking(kLimits);
  absurd.MinSize = absurd.MaxSize + 1;
  const Case cases[] = {{"no key", std::nullopt}, {"unknown algorithm", unknown}, {"absurd sizes", absurd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest_.Chunking = c.chunking;
    auto need = needOf({&fe});
    const size_t before = need.size();
    FaultEnv env(defaultEnv());
    EXPECT_EQ(take(env, {&fe}, {}, need).chunks, 0u);
    EXPECT_EQ(need.size(), before);
    EXPECT_TRUE(env.calls().empty());  // not a single file opened
  }
}

TEST_F(LocalChunksTest, UnreadableChangingOrDamagedFilesYieldNothingWrong) {
  const std::string data = randomBytes(12000, 7);
  const FileEntry fe = entryFor("a.bin", data + "tail");
  const FileEntry same = entryFor("same.bin", data);
  struct Case {
    const char* name;
    std::function<void(TempDir&, FaultEnv&)> setUp;
  } cases[] = {
      {"old file missing", [](TempDir&, FaultEnv&) {}},
      {"old file unreadable",
       [&](TempDir& d, FaultEnv& env) {
         d.write("game/a.bin", data);
         env.fail(Op::kOpen, d / "game/a.bin", "open a.bin: permission denied");
       }},
      {"read fails midway",
       [&](TempDir& d, FaultEnv& env) {
         d.write("game/a.bin", data);
         env.fail(Op::kRead, d / "game/a.bin", "read a.bin: input/output error");
       }},
      {"every byte damaged",
       [&](TempDir& d, FaultEnv&) {
         std::string damaged = data;
         for (char& c : damaged) c = static_cast<char>(c ^ 0x5a);
         d.write("game/a.bin", damaged);
       }},
      {"up-to-date file changed since it was checked",
       [&](TempDir& d, FaultEnv&) { d.write("game/same.bin", randomBytes(12000, 8)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    FaultEnv env(defaultEnv());
    c.setUp(fresh, env);
    auto need = needOf({&fe});
    const size_t before = need.size();
    const LocalChunkCount count = take(env, {&fe}, {&same}, need, &fresh);
    EXPECT_EQ(count.chunks, 0u);
    EXPECT_EQ(need.size(), before);
    EXPECT_TRUE(cached(&fresh).empty());
    EXPECT_EQ(env.openFiles(), 0);
  }
}

TEST_F(LocalChunksTest, FilesWhoseChunksAreAllCachedAreNotRead) {
  const std::string dataA = randomBytes(9000, 9), dataB = randomBytes(9000, 10);
  dir_.write("game/a.bin", dataA);
  dir_.write("game/b.bin", dataB);
  const FileEntry a = entryFor("a.bin", dataA + "a");
  const FileEntry b = entryFor("b.bin", dataB + "b");
  auto need = needOf({&b});  // a's chunks are all in the cache already
  FaultEnv env(defaultEnv());
  (void)take(env, {&a, &b}, {}, need);
  EXPECT_EQ(env.count(Op::kOpen, dir_ / "game/a.bin"), 0);
  EXPECT_EQ(env.count(Op::kOpen, dir_ / "game/b.bin"), 1);
}

// Holds every opening of a file for reading until release() (or 10 s), so that a progress report
// comes while the files are read, however fast they are.
class HeldEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }
  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    if (mode == OpenMode::kRead) {
      std::unique_lock lock(mu_);
      released_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    return EnvWrapper::open(path, mode);
  }

 private:
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

TEST_F(LocalChunksTest, ReportsTheBytesReadWhileItReadsAndTakesWhatItWouldWithoutReports) {
  // An old version to cut whole (the check did not cut it) and a chunk of an up-to-date file.
  const std::string shared = randomBytes(3000, 11);
  const std::string oldData = randomBytes(30000, 12);
  const std::string newData = oldData.substr(0, 15000) + randomBytes(500, 13) + oldData.substr(15000) + shared;
  const std::string sameData = randomBytes(4000, 14) + shared;
  const FileEntry fe = entryFor("big.bin", newData);
  const FileEntry same = entryFor("same.bin", sameData);
  const auto setUp = [&](TempDir& d) {
    d.write("game/big.bin", oldData);
    d.write("game/same.bin", sameData);
  };

  TempDir quiet;
  setUp(quiet);
  auto needQuiet = needOf({&fe});
  const LocalChunkCount expected = take(defaultEnv(), {&fe}, {&same}, needQuiet, &quiet);

  TempDir reported;
  setUp(reported);
  auto need = needOf({&fe});
  HeldEnv env(defaultEnv());
  std::vector<LocalChunkProgress> reports;
  const LocalChunkCount count = take(env, {&fe}, {&same}, need, &reported, {}, [&](const LocalChunkProgress& p) {
    reports.push_back(p);
    env.release();
  });

  EXPECT_EQ(count.chunks, expected.chunks);
  EXPECT_EQ(need, needQuiet);
  EXPECT_EQ(cached(&reported), cached(&quiet));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().bytes, 0u);  // nothing was read before the first report let the files open
  // The total: the old version's listed size, and the up-to-date file's ranges of needed chunks.
  const auto needed = needOf({&fe});
  uint64_t ranges = 0;
  for (const Chunk& c : same.Chunks) {
    if (needed.count(c.SHA256) != 0) ranges += static_cast<uint64_t>(c.Size);
  }
  ASSERT_GT(ranges, 0u);
  uint64_t last = 0;
  for (const LocalChunkProgress& p : reports) {
    EXPECT_EQ(p.total, static_cast<uint64_t>(fe.Size) + ranges);
    EXPECT_LE(p.bytes, p.total);
    EXPECT_GE(p.bytes, last);
    last = p.bytes;
  }
}

}  // namespace
}  // namespace norv

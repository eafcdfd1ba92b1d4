// The publisher stopped or failed part-way: what a player reads stays whole, and the next run
// completes the release.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_file.h"
#include "publish/release_check.h"
#include "publish/release_fixture_test.h"
#include "publish/release_writer.h"
#include "release/records.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv::publish {
namespace {

// Fails every operation once `budget` operations that change files have been made, as if the
// process had been killed there: nothing after that point is written, renamed or removed.
class KilledEnv : public EnvWrapper {
 public:
  KilledEnv(Env& target, int budget) : EnvWrapper(target), budget_(budget) {}
  // Turns true with the first refused change, not with the last allowed one: once the budget is
  // used up the count is 0, and reads still work until another change is tried.
  bool killed() const { return budget_ < 0; }

  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    // Opening for writing costs one unit, as it can create or empty a file. Opening for reading is
    // free but fails once the process counts as dead.
    if (mode != OpenMode::kRead && !spend()) return dead();
    if (killed()) return dead();
    auto file = EnvWrapper::open(path, mode);
    if (!file.ok()) return file;
    // The wrapper makes each write and sync of this file draw on the same budget, so the stop can
    // also fall between two steps on one file.
    return std::unique_ptr<File>(new KilledFile(std::move(file).value(), *this));
  }
  Error rename(const Path& from, const Path& to) override {
    return spend() ? EnvWrapper::rename(from, to) : dead();
  }
  Error remove(const Path& path) override { return spend() ? EnvWrapper::remove(path) : dead(); }
  Error makeDir(const Path& path) override { return spend() ? EnvWrapper::makeDir(path) : dead(); }
  Result<FileInfo> stat(const Path& path) override { return killed() ? dead() : EnvWrapper::stat(path); }
  Result<std::vector<DirEntry>> listDir(const Path& path) override {
    return killed() ? dead() : EnvWrapper::listDir(path);
  }

 private:
  class KilledFile : public FileWrapper {
   public:
    KilledFile(std::unique_ptr<File> inner, KilledEnv& env) : FileWrapper(std::move(inner)), env_(env) {}
    Error write(std::string_view data) override { return env_.spend() ? FileWrapper::write(data) : dead(); }
    Error sync() override { return env_.spend() ? FileWrapper::sync() : dead(); }

   private:
    // Refers back to the Env that opened the file, which therefore has to outlive it.
    KilledEnv& env_;
  };
  static Error dead() { return Error::make("killed"); }
  // With a budget of 2, the first two changes pass (2 to 1, 1 to 0) and the third is refused and
  // leaves -1, which killed() reads as dead. The lock keeps the count exact if several threads
  // write.
  bool spend() {
    std::lock_guard lock(mu_);
    return budget_-- > 0;
  }
  std::mutex mu_;
  int budget_;
};

TEST_F(Release, StoppedAtAnyWriteOrRenameTheSameCommandCompletesIt) {
  // Small files: every write and rename of a release is one run of the loop below.
  game_.write("data/big.pak", randomBytes(40000, 3));
  ReleaseOptions first = options("1.0.0", out_.path());
  first.workers = 1;
  ASSERT_TRUE(publishRelease(defaultEnv(), first, key_.seed).ok());
  const std::string indexBefore = out_.read("index.json");
  game_.write("data/small.txt", "the second release");
  game_.write("data/more.bin", randomBytes(300000, 7));
  ReleaseOptions second = options("1.1", out_.path());
  second.workers = 1;  // the same order of writes every time
  second.createdAt.clear();

  // Each round allows one more change than the last, so the stop moves through the whole run until
  // a budget suffices for all of it.
  for (int budget = 0;; ++budget) {
    SCOPED_TRACE(budget);
    testkit::TempDir copy;
    // Starts each round from the finished first release, untouched by the rounds before.
    fs::copy(out_.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ReleaseOptions o = second;
    o.releaseDir = copy.path();
    KilledEnv env(defaultEnv(), budget);
    const bool finished = publishRelease(env, o, key_.seed).ok() && !env.killed();
    // What a player reads is the whole previous release or the whole new one.
    const std::string index = copy.read("index.json");
    // An index with unchanged bytes still stands for the old release; any other content has to be
    // the complete new one.
    const std::string latest = index == indexBefore ? "1.0.0" : "1.1";
    std::vector<std::string> seen;
    // Names the version so that the fallback pair is left out, as a stop may fall between its
    // replacement and that of the index. Leftover temporary files are allowed at this point and
    // filtered out by the end of their message.
    for (const std::string& p : checkReleaseFolder(defaultEnv(), copy.path(), key_.publicRaw, latest, 1).problems) {
      if (!p.ends_with("(the next release removes it)")) seen.push_back(p);
    }
    EXPECT_EQ(seen, std::vector<std::string>{});
    EXPECT_EQ(parseIndex(index).value().Latest, latest);
    auto rerun = publishRelease(defaultEnv(), o, key_.seed);
    if (finished) {
      // A completed run has put 1.1 into the index, so the same command must now refuse to publish
      // it again.
      EXPECT_EQ(rerun.error().message(), "version 1.1 already exists in " + (copy / "index.json"));
    } else {
      ASSERT_TRUE(rerun.ok()) << rerun.error().message();
    }
    // After the second run the full check applies, with the fallback pair and without any
    // allowance for leftovers.
    EXPECT_EQ(checkReleaseFolder(defaultEnv(), copy.path(), key_.publicRaw, "", 1).problems,
              std::vector<std::string>{});
    EXPECT_TRUE(findLeftovers(defaultEnv(), copy.path()).empty());
    if (finished) break;
    // Ends the test if no budget is ever enough, instead of looping for ever.
    ASSERT_LT(budget, 1000);
  }
}

TEST_F(Release, ChunkWriteFailureLeavesNoIndexAndNoTemporaryFile) {
  class FailingEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    Error rename(const Path& from, const Path& to) override {
      // Only renames into the chunk folder are counted, because the path is tested first. The
      // third one fails and later ones pass.
      if (to.find("/chunks/") != std::string::npos && ++renames_ == 3) {
        return Error::make("rename " + from + " " + to + ": no space left on device");
      }
      return EnvWrapper::rename(from, to);
    }
    std::atomic<int> renames_{0};
  } env(defaultEnv());
  ReleaseOptions o = options("1.0.0", out_.path());
  // With one worker the two renames before the failure are complete, which makes the reuse count
  // at the end exact.
  o.workers = 1;
  Error err = publishRelease(env, o, key_.seed).error();
  EXPECT_NE(err.message().find(": no space left on device"), std::string::npos) << err.message();
  EXPECT_FALSE(out_.exists("index.json"));
  EXPECT_FALSE(out_.exists("manifest.json"));
  for (const auto& e : fs::recursive_directory_iterator(out_.path())) {
    // The chunk whose rename failed must not leave its temporary file behind.
    EXPECT_FALSE(isTempName(e.path().filename().string())) << e.path();
  }
  // The next attempt reuses what was written and completes.
  auto summary = publish("1.0.0");
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->chunksReused, 2u);
}

TEST_F(Release, FolderLockAndFolderFlushGoThroughTheEnv) {
  testkit::FaultEnv env(defaultEnv());
  // Another publisher holds the folder.
  {
    // The lock is taken outside `env` and lasts to the end of this block, so the runs after it
    // find the folder free.
    auto held = defaultEnv().lockFile(out_.path(), LockWait::kNo);
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_EQ(publishRelease(env, options("1.0.0", out_.path()), key_.seed).error().message(),
              "another norv-publish is writing to " + out_.path());
  }
  // The folder's entries cannot be made durable: the run stops before the index names anything.
  env.fail(testkit::Op::kSyncDir, out_.path(), "sync " + out_.path() + ": input/output error");
  EXPECT_EQ(publishRelease(env, options("1.0.0", out_.path()), key_.seed).error().message(),
            "sync " + out_.path() + ": input/output error");
  EXPECT_FALSE(out_.exists("index.json"));
  env.clearFaults();
  ASSERT_TRUE(publishRelease(env, options("1.0.0", out_.path()), key_.seed).ok());
  // Shows that the successful run flushes folders through the Env, where the fault above can reach
  // it.
  EXPECT_FALSE(env.callsOf("syncdir").empty());
  EXPECT_TRUE(out_.exists("index.json"));
}

}  // namespace
}  // namespace norv::publish

/*
 * Exercises temporary files on a real folder: unique names under contention, recognition of names,
 * replacement of a file with and without a failing rename, and the sweep of a tree. Most tests
 * look at what is left on disk afterwards, and FaultEnv is put in between where a failure must be
 * injected or calls counted.
 */
#include "common/temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

using testkit::TempDir;

std::vector<std::string> namesIn(const Path& dir) {
  std::vector<std::string> names;
  // The result is kept in a variable because value() may refer into it, and a temporary would be
  // gone before the loop ran. The names are sorted below, so that no test depends on the listing
  // order.
  const auto entries = defaultEnv().listDir(dir);
  for (const DirEntry& e : entries.value()) names.push_back(e.name + (e.isDir ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempFile, NamesAreTheTargetsOwnAndNeverShared) {
  TempDir dir;
  // Many threads at once ask for temporary files of one target: every one gets a file of its own.
  constexpr int kThreads = 8, kEach = 20;
  // One list for each thread, allocated up front, so the threads append without a lock.
  std::vector<std::vector<Path>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto temp = createTempBeside(defaultEnv(), dir / "chunk");
        // A failed ASSERT inside the lambda ends only this thread's work; the total of 8 * 20 =
        // 160 checked at the end then falls short too.
        ASSERT_TRUE(temp.ok()) << temp.error().message();
        ASSERT_TRUE(temp->file->write(std::to_string(t)).ok());
        ASSERT_TRUE(temp->file->close().ok());
        made[t].push_back(temp->path);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<Path> all;
  for (int t = 0; t < kThreads; ++t) {
    for (const Path& p : made[t]) {
      EXPECT_TRUE(all.insert(p).second) << p;
      // Each file holds its thread's number, so a file shared by two threads would show the wrong
      // one. The substr drops the folder and its separator.
      EXPECT_EQ(dir.read(p.substr(dir.path().size() + 1)), std::to_string(t));
      EXPECT_TRUE(isTempNameOf(p.substr(dir.path().size() + 1), "chunk")) << p;
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(TempFile, RecognisesOnlyItsOwnNames) {
  struct Row {
    const char* name;
    bool ours;
  } rows[] = {
      {"a.bin.0123abcd.part", true}, {"a.bin.part", false},           {"a.bin.0123ABCD.part", false},
      {"a.bin.0123abc.part", false}, {"a.bin.0123abcde.part", false}, {"b.bin.0123abcd.part", false},
      {"a.bin0123abcd.part", false}, {"a.bin.0123abcd.tmp", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isTempNameOf(row.name, "a.bin"), row.ours);
    // Of some file: the name before the token is not empty.
    EXPECT_EQ(isTempName(row.name), row.ours || std::string(row.name) == "b.bin.0123abcd.part");
  }
  EXPECT_FALSE(isTempName(".0123abcd.part"));
  EXPECT_TRUE(isTempName("x.0123abcd.part"));
}

TEST(TempFile, ReplacingAFileLeavesTheOldOrTheNewContentAndNoTemporaryFile) {
  TempDir dir;
  dir.write("f.json", "old");
  testkit::FaultEnv env(defaultEnv());
  ASSERT_TRUE(replaceFileWith(env, dir / "f.json", "new", /*flush=*/true).ok());
  EXPECT_EQ(dir.read("f.json"), "new");
  // One sync from the call with flush set.
  EXPECT_EQ(env.callsOf("sync").size(), 1u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f.json"});

  // By the time the rename fails, the temporary file has been written and closed, so this covers
  // the removal that follows a late failure.
  env.fail(testkit::Op::kRename, dir / "f.json", "rename: no space left on device");
  EXPECT_EQ(replaceFileWith(env, dir / "f.json", "newer", /*flush=*/false).message(), "rename: no space left on device");
  EXPECT_EQ(dir.read("f.json"), "new");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f.json"});
}

TEST(TempFile, FolderThatCannotHoldItFailsWithTheOpenError) {
  TempDir dir;
  auto temp = createTempBeside(defaultEnv(), dir / "missing/x");
  ASSERT_FALSE(temp.ok());
  // Only the start is compared, since a token that differs from run to run follows the dot.
  EXPECT_TRUE(temp.error().message().starts_with("open " + (dir / "missing/x.")));
  EXPECT_TRUE(temp.error().is(ErrorKind::kNotFound));
}

TEST(SweepTemps, RemovesTheTemporaryFilesOfTheTreeOnly) {
  TempDir dir;
  dir.write("work/cache/ab/abcd", "a chunk");
  dir.write("work/cache/ab/abcd.12345678.part", "half a chunk");
  dir.write("work/staging/data/x.bin.00000000.part", "half a file");
  dir.write("work/update.lock", "");
  sweepTemps(defaultEnv(), dir / "work");
  EXPECT_EQ(namesIn(dir / "work/cache/ab"), std::vector<std::string>{"abcd"});
  // The emptied folder itself stays: the sweep removes files, not folders.
  EXPECT_EQ(namesIn(dir / "work/staging/data"), std::vector<std::string>{});
  EXPECT_TRUE(dir.exists("work/update.lock"));
}

TEST(SweepTemps, NeverFollowsALink) {
  TempDir dir;
  dir.write("elsewhere/keep.part", "someone else's");
  dir.write("work/staging/x.00000000.part", "ours");
  // Its name contains .part but does not end in it, so the sweep passes over it and the link below
  // keeps its target.
  dir.write("work/staging/file.part.target", "");
  ASSERT_TRUE(ensureDir(defaultEnv(), dir / "work/staging/deep").ok());
  // A link to a folder outside, two to the tree itself and one to a file named like ours.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "work/staging/away");
  std::filesystem::create_directory_symlink(dir / "work/staging", dir / "work/staging/deep/loop");
  // A relative link to its own folder: following it would list the staging folder again and raise
  // the count checked at the end.
  std::filesystem::create_directory_symlink(".", dir / "work/staging/self");
  std::filesystem::create_symlink(dir / "work/staging/file.part.target", dir / "work/staging/link.part");

  testkit::FaultEnv env(defaultEnv());
  sweepTemps(env, dir / "work/staging");
  EXPECT_TRUE(dir.exists("elsewhere/keep.part"));
  // Shows that the sweep did run, so the files that remain were passed over and not simply never
  // reached.
  EXPECT_FALSE(dir.exists("work/staging/x.00000000.part"));
  // The link was not made by the sweep's owner: it stays, and so does what it leads to.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "work/staging/link.part"));
  // Each real folder once: the staging folder and "deep".
  EXPECT_EQ(env.count(testkit::Op::kListDir), 2);
}

}  // namespace
}  // namespace norv

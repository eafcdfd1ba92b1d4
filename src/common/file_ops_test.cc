/*
 * Checks the retrying file operations on real files in a temporary folder, reached through a
 * FaultEnv laid over the default environment. A test lays out files, arms failures for an
 * operation, runs the code, and then compares the files left on disk with the calls and pauses
 * that FaultEnv recorded. The code chooses its retries by message text, so the injected wording
 * decides which branch runs. Expected pauses are spelled out, so a changed schedule or ceiling
 * shows up here.
 */
#include "common/file_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

using namespace std::chrono_literals;
using testkit::FaultEnv;
using testkit::Op;
using testkit::TempDir;

constexpr char kSharing[] = "The process cannot access the file because it is being used by another process.";
constexpr char kDenied[] = "Access is denied.";
constexpr char kCrossDrive[] = "The system cannot move the file to a different disk drive.";

std::vector<Millis> ms(std::initializer_list<int> values) {
  std::vector<Millis> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

Millis total(const std::vector<Millis>& pauses) { return std::accumulate(pauses.begin(), pauses.end(), Millis{0}); }

// Only the permission bits, read through the default environment so that the check leaves no trace
// in a FaultEnv's records. A failed stat fails the test and yields 0.
uint32_t modeOf(const Path& path) {
  auto info = defaultEnv().stat(path);
  EXPECT_TRUE(info.ok()) << info.error().message();
  return info.ok() ? (info->mode & 0777) : 0;
}

TEST(Classifiers, ReadTheLowerCasedMessage) {
  struct Row {
    const char* message;  // nullptr: no error
    bool sharing, denied, crossDevice;
  };
  // The first sharing row contains both phrases and the locked-portion row only the second, so
  // either must suffice. The last row is in two classes at once: the classifiers are independent
  // of each other.
  const Row rows[] = {
      {nullptr, false, false, false},
      {"open x: no such file or directory", false, false, false},
      {"open x: The process cannot access the file because it is being used by another process.", true, false, false},
      {"open x: The process cannot access the file because another process has locked a portion of the file.", true,
       false, false},
      {"OPEN X: BEING USED BY ANOTHER PROCESS", true, false, false},
      {"remove x: Access is denied.", false, true, false},
      {"open x: permission denied", false, true, false},
      {"open x: PerMission DENIED", false, true, false},
      {"rename a b: The system cannot move the file to a different disk drive.", false, false, true},
      {"rename a b: invalid cross-device link", false, false, true},
      {"rename a b: Invalid Cross-Device Link", false, false, true},
      // The whole message is searched, paths included.
      {"open /games/permission denied/a.bin: no such file or directory", false, true, false},
      {"open C:\\cannot access the file\\a: The system cannot find the file specified.", true, false, false},
      {"rename a b: Access is denied; being used by another process", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message ? row.message : "(no error)");
    const Error err = row.message ? Error::make(row.message) : Error();
    EXPECT_EQ(isSharingViolation(err), row.sharing);
    EXPECT_EQ(isAccessDenied(err), row.denied);
    EXPECT_EQ(isCrossDeviceError(err), row.crossDevice);
  }
}

TEST(RemoveReadOnly, AddsOwnerWriteOnlyWhenMissing) {
  TempDir dir;
  dir.write("ro", "x", 0444);
  dir.write("rw", "x", 0640);
  struct Row {
    const char* name;
    std::vector<Path> setModes;
    uint32_t modeAfter;  // 0: nothing there
  };
  // 0444 | 0200 gives 0644, while 0640 has the owner's write bit already and must cause no setMode
  // call. Both missing rows rely on stat failing with kNotFound, which counts as success.
  const Row rows[] = {
      {"ro", {dir / "ro"}, 0644},
      {"rw", {}, 0640},
      {"missing", {}, 0},
      {"missing-folder/x", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultEnv env(defaultEnv());
    EXPECT_TRUE(removeReadOnly(env, dir / row.name).ok());
    EXPECT_EQ(env.setModeCalls(), row.setModes);
    if (row.modeAfter != 0) {
      EXPECT_EQ(modeOf(dir / row.name), row.modeAfter);
    }
  }
}

TEST(RemoveReadOnly, ReturnsStatusAndChangeFailures) {
  TempDir dir;
  dir.write("ro", "x", 0444);
  FaultEnv env(defaultEnv());
  // This fault is good for one stat, so the second removeReadOnly below gets past the status query
  // and reaches the failing mode change.
  env.fail(Op::kStat, dir / "ro", "stat ro: Access is denied.", 1);
  EXPECT_EQ(removeReadOnly(env, dir / "ro").message(), "stat ro: Access is denied.");
  EXPECT_TRUE(env.setModeCalls().empty());

  env.fail(Op::kSetMode, dir / "ro", "chmod ro: operation not permitted");
  EXPECT_EQ(removeReadOnly(env, dir / "ro").message(), "chmod ro: operation not permitted");
}

TEST(RetryRename, RetriesLockedFilesWithDoublingPausesThenCopies) {
  struct Row {
    const char* message;
    int attempts;
    std::vector<Millis> pauses;
  };
  // The pause doubles while below 1000 ms: 800 becomes 1600, which is past the ceiling and stays.
  // resize keeps these five and adds twenty-five of 1600 ms, so the sum is 1550 + 40000 = 41550
  // ms.
  std::vector<Millis> thirty = ms({50, 100, 200, 400, 800});
  thirty.resize(30, 1600ms);
  const Row rows[] = {
      {kSharing, 7, ms({50, 100, 200, 400, 800, 1600, 1600})},
      {kSharing, 30, thirty},
      {kDenied, 3, ms({50, 100, 200})},
      {"open x: permission denied", 1, ms({50})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.message) + " x" + std::to_string(row.attempts));
    TempDir dir;
    dir.write("src", "new");
    dir.write("dst", "old");
    FaultEnv env(defaultEnv());
    // Held through every attempt, let go before the copy is renamed into place.
    env.fail(Op::kRename, dir / "dst", row.message, row.attempts);

    ASSERT_TRUE(retryRename(env, dir / "src", dir / "dst", row.attempts, 50ms).ok());
    EXPECT_EQ(env.pauses(), row.pauses);
    // Counts only renames that name src; the later rename of the temporary copy onto dst has
    // another source.
    EXPECT_EQ(env.count(Op::kRename, dir / "src"), row.attempts);
    // The copy starts only after the last attempt's pause.
    const auto calls = env.calls();
    const auto firstOpen = std::find(calls.begin(), calls.end(), "open " + (dir / "src") + " read");
    ASSERT_NE(firstOpen, calls.end());
    // No sleep from here on also means that placing the copy and removing src each worked at the
    // first try.
    EXPECT_EQ(std::count_if(firstOpen, calls.end(), [](const std::string& c) { return c.starts_with("sleep"); }), 0);
    EXPECT_EQ(dir.read("dst"), "new");
    EXPECT_FALSE(dir.exists("src"));
    EXPECT_TRUE(env.everyFileClosedOnce());
  }
  EXPECT_EQ(total(thirty), 41550ms);
}

TEST(RetryRename, AccessDeniedClearsReadOnlyOfTheDestinationOnly) {
  TempDir dir;
  dir.write("src", "new", 0444);
  dir.write("dst", "old", 0444);
  FaultEnv env(defaultEnv());
  // The one injected failure clears dst and costs one pause; the second attempt then renames for
  // real, so no file is opened for copying.
  env.failRenameOnce("rename src dst: Access is denied.");

  ASSERT_TRUE(retryRename(env, dir / "src", dir / "dst", 30, 50ms).ok());
  EXPECT_EQ(env.pauses(), ms({50}));
  // 0444 | 0200 is 0644, and src is absent from the list although it is read-only too.
  EXPECT_EQ(env.callsOf("setMode"), std::vector<std::string>{dir / "dst" + " 0644"});
  EXPECT_EQ(dir.read("dst"), "new");
  EXPECT_FALSE(dir.exists("src"));
  EXPECT_TRUE(env.callsOf("open").empty());
}

TEST(RetryRename, ErrorInBothClassesStillClearsReadOnly) {
  TempDir dir;
  dir.write("src", "new");
  dir.write("dst", "old", 0444);
  FaultEnv env(defaultEnv());
  // The text matches both classes. Access denied is tested on its own before the sharing check, so
  // the attribute is cleared even though a sharing violation alone would be retried without that.
  env.failRenameOnce("rename: Access is denied; the file is being used by another process");
  ASSERT_TRUE(retryRename(env, dir / "src", dir / "dst", 30, 50ms).ok());
  EXPECT_EQ(env.setModeCalls(), std::vector<Path>{dir / "dst"});
  EXPECT_EQ(env.pauses(), ms({50}));
  EXPECT_EQ(dir.read("dst"), "new");
}

TEST(RetryRename, CrossDeviceCopiesAtOnceWithoutPause) {
  for (const char* message : {"rename a b: invalid cross-device link", kCrossDrive}) {
    SCOPED_TRACE(message);
    TempDir dir;
    dir.write("src", "payload");
    dir.write("dst", "old");
    FaultEnv env(defaultEnv());
    // The fault sits on src and has no count, so renaming src cannot succeed here. The temporary
    // file is renamed under its own name and gets through.
    env.fail(Op::kRename, dir / "src", message);

    ASSERT_TRUE(retryRename(env, dir / "src", dir / "dst", 30, 50ms).ok());
    EXPECT_TRUE(env.pauses().empty());
    EXPECT_EQ(env.count(Op::kRename, dir / "src"), 1);
    EXPECT_EQ(dir.read("dst"), "payload");
    EXPECT_FALSE(dir.exists("src"));
    // The copy went to a temporary file beside the destination, flushed, then renamed onto it.
    const std::vector<Path> temps = env.createdNew();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(env.callsOf("sync"), temps);
    EXPECT_EQ(env.callsOf("rename").back(), temps[0] + " " + (dir / "dst"));
  }
}

TEST(RetryRename, OtherErrorsReturnAtOnceUnchanged) {
  TempDir dir;
  FaultEnv env(defaultEnv());
  // The missing source gives a real kNotFound failure, which is not retried. The same rename
  // through defaultEnv() supplies the expected text, as the wording depends on the platform.
  Error err = retryRename(env, dir / "missing", dir / "dst", 30, 50ms);
  EXPECT_EQ(err.message(), defaultEnv().rename(dir / "missing", dir / "dst").message());
  EXPECT_TRUE(err.is(ErrorKind::kNotFound));
  EXPECT_TRUE(env.pauses().empty());
  EXPECT_TRUE(env.callsOf("open").empty());  // no fallback

  env.fail(Op::kRename, "", "rename a b: The filename, directory name, or volume label syntax is incorrect.");
  dir.write("src", "x");
  // src exists this time, so only the injected text stops the rename. It must still be there
  // afterwards, since no copy was made.
  err = retryRename(env, dir / "src", dir / "dst", 30, 50ms);
  EXPECT_EQ(err.message(), "rename a b: The filename, directory name, or volume label syntax is incorrect.");
  EXPECT_TRUE(env.pauses().empty());
  EXPECT_TRUE(dir.exists("src"));
}

TEST(RetryRename, ReturnsTheFallbackErrorWhenTheCopyFails) {
  TempDir dir;
  dir.write("src", "new");
  dir.write("dst", "old");
  FaultEnv env(defaultEnv());
  env.fail(Op::kRename, "", kSharing);
  // The copy opens src before it creates any file, so this failure ends the fallback at its first
  // step. That open is not retried despite its sharing text, hence only the three pauses of the
  // rename loop, and its error replaces the rename's.
  env.fail(Op::kOpen, dir / "src", "open src: " + std::string(kSharing));
  Error err = retryRename(env, dir / "src", dir / "dst", 3, 50ms);
  EXPECT_EQ(err.message(), "open src: " + std::string(kSharing));
  EXPECT_EQ(env.pauses(), ms({50, 100, 200}));
  EXPECT_TRUE(dir.exists("src"));
}

TEST(RetryRemove, NothingThereSucceedsWithoutPause) {
  TempDir dir;
  for (const char* name : {"missing", "no-folder/missing"}) {
    SCOPED_TRACE(name);
    FaultEnv env(defaultEnv());
    EXPECT_TRUE(retryRemove(env, dir / name, 30, 50ms).ok());
    EXPECT_TRUE(env.pauses().empty());
    EXPECT_EQ(env.count(Op::kRemove), 1);
  }
}

TEST(RetryRemove, RetriesLockedFilesUntilTheyGo) {
  TempDir dir;
  dir.write("f", "x");
  FaultEnv env(defaultEnv());
  // Three failures cost 50, 100 and 200 ms, and the fourth attempt removes the file. A sharing
  // violation alone does not touch the mode.
  env.fail(Op::kRemove, dir / "f", "remove f: " + std::string(kSharing), 3);
  ASSERT_TRUE(retryRemove(env, dir / "f", 30, 50ms).ok());
  EXPECT_EQ(env.pauses(), ms({50, 100, 200}));
  EXPECT_FALSE(dir.exists("f"));
  EXPECT_TRUE(env.setModeCalls().empty());
}

TEST(RetryRemove, GivesUpWithTheLastError) {
  TempDir dir;
  dir.write("f", "x", 0444);
  FaultEnv env(defaultEnv());
  env.fail(Op::kRemove, dir / "f", "remove f: Access is denied.");
  Error err = retryRemove(env, dir / "f", 10, 50ms);
  EXPECT_EQ(err.message(), "remove f: Access is denied.");
  const auto pauses = env.pauses();
  EXPECT_EQ(pauses, ms({50, 100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600}));
  // Ten attempts make ten pauses: the five up to 800 ms add up to 1550, and five of 1600 add 8000.
  EXPECT_EQ(total(pauses), 9550ms);
  // The first attempt made the file writable; later ones found nothing to change.
  EXPECT_EQ(env.setModeCalls(), std::vector<Path>{dir / "f"});
  // The mode change outlives the failed removal: nothing restores 0444.
  EXPECT_EQ(modeOf(dir / "f"), 0644u);
  EXPECT_TRUE(dir.exists("f"));
}

TEST(RetryRemove, OtherErrorsReturnAtOnce) {
  TempDir dir;
  dir.write("f", "x");
  FaultEnv env(defaultEnv());
  env.fail(Op::kRemove, dir / "f", "remove f: read-only file system");
  EXPECT_EQ(retryRemove(env, dir / "f", 10, 50ms).message(), "remove f: read-only file system");
  EXPECT_TRUE(env.pauses().empty());
  EXPECT_EQ(env.count(Op::kRemove), 1);
}

TEST(OpenWithRetry, RetriesOnlySharingViolationsBelow500ms) {
  TempDir dir;
  dir.write("f", "content");
  {
    FaultEnv env(defaultEnv());
    env.fail(Op::kOpen, dir / "f", "open f: " + std::string(kSharing));
    auto file = openWithRetry(env, dir / "f", 20, 25ms);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open f: " + std::string(kSharing));
    // The ceiling for open is 500 ms: 400 is below it and doubles to 800, which then stays. Five
    // growing pauses make 775 ms and fifteen of 800 make 12000, together 12775.
    std::vector<Millis> want = ms({25, 50, 100, 200, 400});
    want.resize(20, 800ms);
    EXPECT_EQ(env.pauses(), want);
    EXPECT_EQ(total(want), 12775ms);
  }
  {
    FaultEnv env(defaultEnv());
    // The second sharing phrase alone is enough for a retry; two failures pause 25 and 50 ms, and
    // the third attempt opens the file.
    env.fail(Op::kOpen, dir / "f", "open f: cannot access the file (locked)", 2);
    auto file = openWithRetry(env, dir / "f", 20, 25ms);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(env.pauses(), ms({25, 50}));
    char buf[16];
    auto n = (*file)->read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "content");
    EXPECT_TRUE((*file)->close().ok());
  }
}

TEST(OpenWithRetry, OtherFailuresReturnAtOnce) {
  TempDir dir;
  dir.write("f", "x");
  FaultEnv env(defaultEnv());
  auto missing = openWithRetry(env, dir / "missing", 20, 25ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), defaultEnv().open(dir / "missing", OpenMode::kRead).error().message());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));

  // Access denied is retried by rename and remove but not by open, which also leaves the read-only
  // attribute alone.
  env.fail(Op::kOpen, dir / "f", "open f: Access is denied.");
  auto denied = openWithRetry(env, dir / "f", 20, 25ms);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "open f: Access is denied.");
  EXPECT_TRUE(env.pauses().empty());
  EXPECT_TRUE(env.setModeCalls().empty());
}

}  // namespace
}  // namespace norv

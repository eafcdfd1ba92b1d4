#include "common/file_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "common/temp_file.h"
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
    EXPECT_EQ(env.count(Op::kRename, dir / "src"), row.attempts);
    // The copy starts only after the last attempt's pause.
    const auto calls = env.calls();
    const auto firstOpen = std::find(calls.begin(), calls.end(), "open " + (dir / "src") + " read");
    ASSERT_NE(firstOpen, calls.end());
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
  env.failRenameOnce("rename src dst: Access is denied.");

  ASSERT_TRUE(retryRename(env, dir / "src", dir / "dst", 30, 50ms).ok());
  EXPECT_EQ(env.pauses(), ms({50}));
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
  Error err = retryRename(env, dir / "missing", dir / "dst", 30, 50ms);
  EXPECT_EQ(err.message(), defaultEnv().rename(dir / "missing", dir / "dst").message());
  EXPECT_TRUE(err.is(ErrorKind::kNotFound));
  EXPECT_TRUE(env.pauses().empty());
  EXPECT_TRUE(env.callsOf("open").empty());  // no fallback

  env.fail(Op::kRename, "", "rename a b: The filename, directory name, or volume label syntax is incorrect.");
  dir.write("src", "x");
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
  EXPECT_EQ(total(pauses), 9550ms);
  // The first attempt made the file writable; later ones found nothing to change.
  EXPECT_EQ(env.setModeCalls(), std::vector<Path>{dir / "f"});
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
    std::vector<Millis> want = ms({25, 50, 100, 200, 400});
    want.resize(20, 800ms);
    EXPECT_EQ(env.pauses(), want);
    EXPECT_EQ(total(want), 12775ms);
  }
  {
    FaultEnv env(defaultEnv());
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

  env.fail(Op::kOpen, dir / "f", "open f: Access is denied.");
  auto denied = openWithRetry(env, dir / "f", 20, 25ms);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "open f: Access is denied.");
  EXPECT_TRUE(env.pauses().empty());
  EXPECT_TRUE(env.setModeCalls().empty());
}

// The names in `dir`, with a temporary file's name shown as "<target>.*.part".
std::vector<std::string> namesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".part")) name = name.substr(0, name.find('.')) + ".*.part";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MoveFileCrossDevice, CopiesBesideTheDestinationThenRenamesItOntoIt) {
  TempDir dir;
  std::string big(2 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  dir.write("src", big);
  dir.write("dst", "old and longer than nothing");
  FaultEnv env(defaultEnv());

  ASSERT_TRUE(moveFileCrossDevice(env, dir / "src", dir / "dst").ok());
  EXPECT_EQ(dir.read("dst"), big);
  EXPECT_FALSE(dir.exists("src"));
  const Path src = dir / "src", dst = dir / "dst";
  const std::vector<Path> temps = env.createdNew();
  ASSERT_EQ(temps.size(), 1u);
  const Path& tmp = temps[0];
  EXPECT_TRUE(isTempNameOf(std::filesystem::path(tmp).filename().string(), "dst")) << tmp;
  // The old file is never removed: the rename of a complete, flushed copy replaces it.
  EXPECT_EQ(env.calls(), (std::vector<std::string>{
                             "open " + src + " read",
                             "open " + tmp + " new",
                             "sync " + tmp,
                             "close " + tmp,
                             "close " + src,
                             "rename " + tmp + " " + dst,
                             "remove " + src,
                         }));
  EXPECT_TRUE(env.everyFileClosedOnce());
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"dst"});
}

TEST(MoveFileCrossDevice, EachFailureClosesEveryFileOnceKeepsTheSourceAndTheOldFile) {
  struct Row {
    const char* name;
    Op op;
    const char* on;  // "src", or "dst.*" for the temporary copy
    std::vector<std::string> closes;
    bool sourceKept;
    bool ok;
  };
  const Row rows[] = {
      {"open source", Op::kOpen, "src", {}, true, false},
      {"create the copy", Op::kOpen, "dst.*", {"src"}, true, false},
      {"read", Op::kRead, "src", {"dst.*.part", "src"}, true, false},
      {"write", Op::kWrite, "dst.*", {"dst.*.part", "src"}, true, false},
      {"sync", Op::kSync, "dst.*", {"dst.*.part", "src"}, true, false},
      {"close the copy", Op::kClose, "dst.*", {"dst.*.part", "src"}, true, false},
      {"rename the copy", Op::kRename, "dst.*", {"dst.*.part", "src"}, true, false},
      {"close source (ignored)", Op::kClose, "src", {"dst.*.part", "src"}, false, true},
      {"remove source", Op::kRemove, "src", {"dst.*.part", "src"}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    dir.write("src", "payload");
    dir.write("dst", "old");
    FaultEnv env(defaultEnv());
    const std::string message = std::string("injected ") + row.name + ": input/output error";
    env.fail(row.op, dir / row.on, message);

    Error err = moveFileCrossDevice(env, dir / "src", dir / "dst");
    EXPECT_EQ(err.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(err.message(), message);
    }
    std::vector<std::string> closes;
    for (const Path& p : env.callsOf("close")) {
      std::string name = std::filesystem::path(p).filename().string();
      if (name.ends_with(".part")) name = "dst.*.part";
      closes.push_back(name);
    }
    EXPECT_EQ(closes, row.closes);
    EXPECT_TRUE(env.everyFileClosedOnce());
    EXPECT_EQ(dir.exists("src"), row.sourceKept);
    EXPECT_EQ(env.count(Op::kRemove, dir / "src"), row.op == Op::kRemove || !row.sourceKept ? 1 : 0);
    // Whatever failed, the destination is the old file or the whole new one, and no copy is left.
    EXPECT_EQ(dir.read("dst"), row.ok || row.op == Op::kRemove ? "payload" : "old");
    const std::vector<std::string> left =
        row.sourceKept ? std::vector<std::string>{"dst", "src"} : std::vector<std::string>{"dst"};
    EXPECT_EQ(namesIn(dir), left);
  }
}

TEST(MoveFileCrossDevice, DestinationHeldThroughoutKeepsTheOldFile) {
  TempDir dir;
  dir.write("src", "payload");
  dir.write("dst", "old");
  FaultEnv env(defaultEnv());
  env.fail(Op::kRename, dir / "dst", "rename dst: " + std::string(kSharing));
  Error err = moveFileCrossDevice(env, dir / "src", dir / "dst");
  EXPECT_EQ(err.message(), "rename dst: " + std::string(kSharing));
  EXPECT_EQ(env.pauses(), ms({10, 20, 40}));
  EXPECT_EQ(dir.read("dst"), "old");
  EXPECT_TRUE(dir.exists("src"));
  EXPECT_TRUE(env.everyFileClosedOnce());
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"dst", "src"}));
}

TEST(MoveFileCrossDevice, TouchesNoOtherFileBesideTheDestination) {
  TempDir dir;
  dir.write("src", "payload");
  dir.write("dst", "old");
  // Names that look like copies of ours: a player's, or a file that a release lists.
  dir.write("dst.0badc0de.part", "not ours");
  dir.write("other.0badc0de.part", "not ours either");
  FaultEnv env(defaultEnv());
  ASSERT_TRUE(moveFileCrossDevice(env, dir / "src", dir / "dst").ok());
  EXPECT_EQ(dir.read("dst"), "payload");
  EXPECT_EQ(dir.read("dst.0badc0de.part"), "not ours");
  EXPECT_EQ(dir.read("other.0badc0de.part"), "not ours either");
  EXPECT_EQ(env.count(Op::kListDir), 0);
}

TEST(MoveFileCrossDevice, TellsOfTheCopyBeforeWritingIt) {
  struct Notes : TempFileNotes {
    explicit Notes(FaultEnv& e) : env(e) {}
    void creating(const Path& path) override {
      told.push_back(path);
      callsBefore = env.calls().size();
    }
    void created(const Path& path) override { EXPECT_EQ(path, told.back()); }
    void notCreated(const Path& path) override { ADD_FAILURE() << path; }
    FaultEnv& env;
    std::vector<Path> told;
    size_t callsBefore = 0;
  };
  TempDir dir;
  dir.write("src", "payload");
  FaultEnv env(defaultEnv());
  env.fail(Op::kRename, dir / "src", "rename src dst: invalid cross-device link", 1);
  Notes notes(env);
  ASSERT_TRUE(retryRename(env, dir / "src", dir / "dst", 30, 50ms, &notes).ok());
  ASSERT_EQ(notes.told, env.createdNew());
  ASSERT_EQ(notes.told.size(), 1u);
  // Told before the copy was created: its creation is the next call.
  EXPECT_EQ(env.calls()[notes.callsBefore], "open " + notes.told[0] + " new");
  EXPECT_EQ(dir.read("dst"), "payload");
}

}  // namespace
}  // namespace norv

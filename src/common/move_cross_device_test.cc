/*
 * Checks moving a file by copy when a plain rename cannot do it, using real files in a temporary
 * folder and a FaultEnv that records calls and injects failures. The copy is written under a
 * temporary name beside the destination, synced, closed and renamed onto it, and the source goes
 * last. The tests compare both the recorded calls and what is left on disk, so a failure at one
 * step must leave the destination whole, old or new.
 */
#include "common/file_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// The wording os_error_win.cc gives for ERROR_SHARING_VIOLATION, injected here as text so that the
// test runs the same on any host.
constexpr char kSharing[] = "The process cannot access the file because it is being used by another process.";

// The names in `dir`, with a temporary file's name shown as "<target>.*.part".
std::vector<std::string> namesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    // Cuts at the first dot, so "dst.0badc0de.part" becomes "dst.*.part"; this fits targets whose
    // own name has no dot.
    if (name.ends_with(".part")) name = name.substr(0, name.find('.')) + ".*.part";
    names.push_back(name);
  }
  // Directory iteration has no fixed order, so the names are sorted before a test compares them.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MoveFileCrossDevice, CopiesBesideTheDestinationThenRenamesItOntoIt) {
  TempDir dir;
  // 2 MiB plus 12345 bytes is not a multiple of a usual buffer size, so a copy made in blocks has
  // to handle a short last one.
  std::string big(2 * 1024 * 1024 + 12345, '\0');
  // The i / 4096 term shifts the pattern from one 4096-byte block to the next: byte 0 is 0 and
  // byte 4096 is 1. Without it those blocks would be equal, and a repeated or swapped one would go
  // unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  dir.write("src", big);
  dir.write("dst", "old and longer than nothing");
  FaultEnv env(defaultEnv());

  ASSERT_TRUE(moveFileCrossDevice(env, dir / "src", dir / "dst").ok());
  EXPECT_EQ(dir.read("dst"), big);
  EXPECT_FALSE(dir.exists("src"));
  const Path src = dir / "src", dst = dir / "dst";
  // The temporary name is not known beforehand, so it is taken from the record and then used to
  // build the expected calls.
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

// Injects one failure for each row into a fresh folder and checks the result, the closes, the
// source and the destination. Until the rename has succeeded, an error leaves "old" in place.
// Failing to remove the source is also an error, but by then the destination holds "payload" and
// both files remain.
TEST(MoveFileCrossDevice, EachFailureClosesEveryFileOnceKeepsTheSourceAndTheOldFile) {
  struct Row {
    const char* name;
    Op op;
    const char* on;  // "src", or "dst.*" for the temporary copy
    // Expected closes in order, the copy before the source. A close that fails still counts and
    // must not be tried again; a file that was not opened does not appear.
    std::vector<std::string> closes;
    // Kept apart from ok because closing the source may fail without stopping the move: that row
    // still succeeds and the source is removed.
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
      // Hides the varying middle part of the temporary name so that it can be compared with the
      // row.
      if (name.ends_with(".part")) name = "dst.*.part";
      closes.push_back(name);
    }
    EXPECT_EQ(closes, row.closes);
    EXPECT_TRUE(env.everyFileClosedOnce());
    EXPECT_EQ(dir.exists("src"), row.sourceKept);
    // Removal of the source is tried once when the move gets that far, even if the attempt fails,
    // and not at all after an earlier failure.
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
  // The fault is set on the target of the rename, while the table above sets it on the temporary
  // copy being renamed.
  env.fail(Op::kRename, dir / "dst", "rename dst: " + std::string(kSharing));
  Error err = moveFileCrossDevice(env, dir / "src", dir / "dst");
  EXPECT_EQ(err.message(), "rename dst: " + std::string(kSharing));
  // The wait doubles between attempts, 70 ms in all, before the error is returned unchanged.
  EXPECT_EQ(env.pauses(), (std::vector<Millis>{10ms, 20ms, 40ms}));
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
  // No folder listing means the move does not look for leftovers by pattern, which could catch
  // files such as the two above.
  EXPECT_EQ(env.count(Op::kListDir), 0);
}

// Goes through retryRename, which turns to the copy once the direct rename reports a cross-device
// error. The notes must hear of the temporary path before the file exists, so that a listener
// knows the name even if the run stops in between.
TEST(MoveFileCrossDevice, TellsOfTheCopyBeforeWritingIt) {
  struct Notes : TempFileNotes {
    explicit Notes(FaultEnv& e) : env(e) {}
    void creating(const Path& path) override {
      told.push_back(path);
      // The number of calls so far is also the index of the next call, which is looked up below.
      callsBefore = env.calls().size();
    }
    void created(const Path& path) override { EXPECT_EQ(path, told.back()); }
    // The copy is created without trouble here, so this notice would be wrong and fails the test.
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

#include "placement/copy_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_file.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

using testkit::FaultEnv;
using testkit::Op;
using testkit::TempDir;

// A copy as a move across drives makes it: a new file beside the destination, noted at once.
Path makeCopy(Env& env, CopyRecord& record, const Path& dst, std::string_view content) {
  auto temp = createTempBeside(env, dst, &record);
  EXPECT_TRUE(temp.ok());
  EXPECT_TRUE(temp->file->write(content).ok());
  EXPECT_TRUE(temp->file->close().ok());
  return temp->path;
}

TEST(CopyRecord, NextRunRemovesWhatAKilledRunLeftAndNothingElse) {
  TempDir dir;
  const Path record = dir / "work/copies.record";
  dir.write("work/.keep", "");
  dir.write("game/a.pak", "old a");
  dir.write("game/b.pak", "old b");
  // Files that look like copies: a player's own and one that the release lists.
  dir.write("game/a.pak.cafebabe.part", "the player's");
  dir.write("game/music.ogg.0badc0de.part", "listed");

  Path leftA, movedB;
  {
    CopyRecord copies(defaultEnv(), record, nullptr);
    leftA = makeCopy(defaultEnv(), copies, dir / "game/a.pak", "half of new a");  // the run was killed here
    movedB = makeCopy(defaultEnv(), copies, dir / "game/b.pak", "new b");
    std::filesystem::rename(movedB, dir / "game/b.pak");  // this one made it into place
  }
  ASSERT_TRUE(dir.exists("work/copies.record"));

  FaultEnv env(defaultEnv());
  const auto removed = removeRecordedCopies(env, record, nullptr);
  EXPECT_EQ(removed, std::vector<Path>{leftA});
  EXPECT_FALSE(std::filesystem::exists(leftA));
  EXPECT_EQ(dir.read("game/b.pak"), "new b");  // the same file as the copy that was renamed
  EXPECT_EQ(dir.read("game/a.pak"), "old a");
  EXPECT_EQ(dir.read("game/a.pak.cafebabe.part"), "the player's");
  EXPECT_EQ(dir.read("game/music.ogg.0badc0de.part"), "listed");
  EXPECT_FALSE(dir.exists("work/copies.record"));
  EXPECT_EQ(env.count(Op::kListDir), 0);
  // Done once: a second clean-up finds no record.
  EXPECT_TRUE(removeRecordedCopies(env, record, nullptr).empty());
}

TEST(CopyRecord, KeepsAFileThatIsNoLongerTheCopyOrThatTheReleaseLists) {
  TempDir dir;
  const Path record = dir / "copies.record";
  Path replaced, listed;
  {
    CopyRecord copies(defaultEnv(), record, nullptr);
    replaced = makeCopy(defaultEnv(), copies, dir / "x.pak", "copy");
    listed = makeCopy(defaultEnv(), copies, dir / "y.pak", "copy");
  }
  // Someone put another file under the copy's name (it no longer is the file that was noted)...
  dir.write("other", "someone else's");
  std::filesystem::rename(dir / "other", replaced);
  // ...and the release names the other one.
  const auto removed = removeRecordedCopies(defaultEnv(), record, [&](const Path& p) { return p == listed; });
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(std::filesystem::exists(replaced));
  EXPECT_TRUE(std::filesystem::exists(listed));
}

TEST(CopyRecord, AKillBetweenNamingAndCreatingIsCoveredButATakenNameIsNot) {
  TempDir dir;
  const Path record = dir / "copies.record";
  dir.write("a.pak.00000001.part", "made, killed before its identity was noted");
  dir.write("b.pak.00000002.part", "someone else's, the name was taken");
  {
    CopyRecord copies(defaultEnv(), record, nullptr);
    copies.creating(dir / "a.pak.00000001.part");
    copies.creating(dir / "b.pak.00000002.part");
    copies.notCreated(dir / "b.pak.00000002.part");
    copies.creating(dir / "c.pak.00000003.part");  // killed before it was created
  }
  EXPECT_EQ(removeRecordedCopies(defaultEnv(), record, nullptr), std::vector<Path>{dir / "a.pak.00000001.part"});
  EXPECT_TRUE(dir.exists("b.pak.00000002.part"));
}

TEST(CopyRecord, AnEntryCutShortByAKillIsSkipped) {
  TempDir dir;
  const Path record = dir / "copies.record";
  Path whole;
  {
    CopyRecord copies(defaultEnv(), record, nullptr);
    whole = makeCopy(defaultEnv(), copies, dir / "a.pak", "copy");
  }
  const std::string text = dir.read("copies.record");
  dir.write("copies.record", text + text.substr(0, text.size() - 3));
  EXPECT_EQ(removeRecordedCopies(defaultEnv(), record, nullptr), std::vector<Path>{whole});
}

TEST(CopyRecord, PathsAreNotedAsTheResolverMakesThem) {
  TempDir dir;
  const Path record = dir / "copies.record";
  Path made;
  {
    CopyRecord copies(defaultEnv(), record, [&](const Path& p) -> Result<Path> { return p; });
    made = makeCopy(defaultEnv(), copies, dir / "a.pak", "copy");
  }
  CopyRecord failing(defaultEnv(), dir / "second.record",
                     [](const Path&) -> Result<Path> { return Error::make("no working folder"); });
  const Path second = makeCopy(defaultEnv(), failing, dir / "b.pak", "copy");
  EXPECT_EQ(removeRecordedCopies(defaultEnv(), record, nullptr), std::vector<Path>{made});
  EXPECT_EQ(removeRecordedCopies(defaultEnv(), dir / "second.record", nullptr), std::vector<Path>{second});
}

}  // namespace
}  // namespace norv

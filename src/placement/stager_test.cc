#include "placement/stager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/sha256.h"
#include "placement/assembly_fixture_test.h"

namespace norv {
namespace {

using namespace std::chrono_literals;

// The staging thread works on its own; these tests wait for what it does.
class StagerTest : public AssembleTest {};

// Waits until `done` holds, for at most a few seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(StagerTest, BuildsEachFileOnceItsChunksHaveArrivedAndPlacesNothing) {
  dir_.write("game/ready.bin", "old ready");
  dir_.write("game/waits.bin", "old waits");
  const std::vector<FileEntry> files = {entry("ready.bin", {chunk("cached-")}),
                                        entry("waits.bin", {chunk("early-", false), chunk("late-", false)})};
  const std::unordered_set<std::string> pending = {sha256Hex("early-"), sha256Hex("late-")};
  Stager stager(env_, places_, download_);
  // One chunk comes before the stager knows the files, the other after.
  putInCache(sha256Hex("early-"), "early-");
  stager.arrived(sha256Hex("early-"));
  stager.start(files, [&](const std::string& h) { return pending.count(h) != 0; });
  ASSERT_TRUE(eventually([&] { return stagingFiles().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stagingFiles().size(), 1u);  // waits.bin still waits for its late chunk
  putInCache(sha256Hex("late-"), "late-");
  stager.arrived(sha256Hex("late-"));

  std::vector<Result<StagedFile>> staged = stager.finish();
  ASSERT_EQ(staged.size(), 2u);
  ASSERT_TRUE(staged[0].ok() && staged[1].ok());
  EXPECT_TRUE(downloads_.empty());
  EXPECT_EQ(dir_.read("game/ready.bin"), "old ready");
  EXPECT_EQ(dir_.read("game/waits.bin"), "old waits");
  for (auto& s : staged) ASSERT_TRUE(placeStagedFile(env_, places_, *s).ok());
  EXPECT_EQ(dir_.read("game/ready.bin"), "cached-");
  EXPECT_EQ(dir_.read("game/waits.bin"), "early-late-");
  EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(StagerTest, FinishBuildsWhatStillWaitsAndReportsEachFailure) {
  const std::string never = chunk("never-", false);
  FileEntry wrong = entry("wrong.bin", {chunk("w")});
  wrong.SHA256 = sha256Hex("something else");
  const std::vector<FileEntry> files = {entry("a.bin", {never}), wrong};
  Stager stager(env_, places_, download_);
  stager.start(files, [&](const std::string& h) { return h == never; });
  std::vector<Result<StagedFile>> staged = stager.finish();
  ASSERT_EQ(staged.size(), 2u);
  ASSERT_TRUE(staged[0].ok());
  EXPECT_EQ(downloads_, std::vector<std::string>{never});  // fetched by the assembly itself
  EXPECT_EQ(staged[1].error().message(), "file wrong.bin hash mismatch");
  EXPECT_EQ(stagingFiles().size(), 1u);
  discardStagedFile(env_, *staged[0]);
  EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(StagerTest, DestroyedBeforeFinishRemovesWhatItStaged) {
  const std::vector<FileEntry> files = {entry("a.bin", {chunk("a")}), entry("b.bin", {chunk("b", false)})};
  {
    Stager stager(env_, places_, download_);
    stager.start(files, [&](const std::string& h) { return h == sha256Hex("b"); });
    ASSERT_TRUE(eventually([&] { return stagingFiles().size() == 1; }));
  }
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_TRUE(downloads_.empty());
  EXPECT_FALSE(dir_.exists("game/a.bin"));
}

}  // namespace
}  // namespace norv

/*
 * Runs a Stager with its real staging thread and judges it by what can be seen from outside: the
 * staging files on disk, the digests recorded in downloads_ and the outcomes of finish(). Chunks
 * are put in the cache before arrived() reports them, because the stager may read a chunk as soon
 * as it is reported. The thread works at its own pace, so the tests poll for a state that must
 * come and sleep briefly before checking that something did not happen. Each file list is declared
 * before its Stager, which keeps a pointer to it.
 */
#include "placement/stager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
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
  // 500 rounds of 10 ms bound the wait at about five seconds. After a success `done` is asked once
  // more for the return value, so it must be a state that lasts, not one that passes.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(StagerTest, BuildsEachFileOnceItsChunksHaveArrivedAndPlacesNothing) {
  dir_.write("game/ready.bin", "old ready");
  dir_.write("game/waits.bin", "old waits");
  const std::vector<FileEntry> files = {entry("ready.bin", {chunk("cached-")}),
                                        entry("waits.bin", {chunk("early-", false), chunk("late-", false)})};
  // The digest of "early-" is pending too, although it is reported before start(): start() has to
  // set that report against it, which leaves waits.bin one chunk short instead of two.
  const std::unordered_set<std::string> pending = {sha256Hex("early-"), sha256Hex("late-")};
  Stager stager(env_, places_, download_);
  // One chunk comes before the stager knows the files, the other after.
  putInCache(sha256Hex("early-"), "early-");
  stager.arrived(sha256Hex("early-"));
  stager.start(files, [&](const std::string& h) { return pending.count(h) != 0; });
  ASSERT_TRUE(eventually([&] { return stagingFiles().size() == 1; }));
  // Gives the thread time to stage waits.bin wrongly; without the pause the check could pass
  // merely because it came too soon.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stagingFiles().size(), 1u);  // waits.bin still waits for its late chunk
  putInCache(sha256Hex("late-"), "late-");
  stager.arrived(sha256Hex("late-"));

  std::vector<Result<StagedFile>> staged = stager.finish();
  ASSERT_EQ(staged.size(), 2u);
  ASSERT_TRUE(staged[0].ok() && staged[1].ok());
  // No download means that both files were built from the cache alone.
  EXPECT_TRUE(downloads_.empty());
  EXPECT_EQ(dir_.read("game/ready.bin"), "old ready");
  EXPECT_EQ(dir_.read("game/waits.bin"), "old waits");
  for (auto& s : staged) ASSERT_TRUE(placeStagedFile(env_, places_, *s).ok());
  EXPECT_EQ(dir_.read("game/ready.bin"), "cached-");
  EXPECT_EQ(dir_.read("game/waits.bin"), "early-late-");
  EXPECT_TRUE(stagingFiles().empty());
}

// Nobody reports the chunk of a.bin, so only finish() can set that file going, while wrong.bin is
// ready from the start and fails. One failure must not cost the other file its outcome.
TEST_F(StagerTest, FinishBuildsWhatStillWaitsAndReportsEachFailure) {
  const std::string never = chunk("never-", false);
  FileEntry wrong = entry("wrong.bin", {chunk("w")});
  // The chunk itself stays valid; only the digest of the whole file is wrong, so the mismatch
  // shows once the file is assembled.
  wrong.SHA256 = sha256Hex("something else");
  const std::vector<FileEntry> files = {entry("a.bin", {never}), wrong};
  Stager stager(env_, places_, download_);
  stager.start(files, [&](const std::string& h) { return h == never; });
  std::vector<Result<StagedFile>> staged = stager.finish();
  ASSERT_EQ(staged.size(), 2u);
  ASSERT_TRUE(staged[0].ok());
  EXPECT_EQ(downloads_, std::vector<std::string>{never});  // fetched by the assembly itself
  EXPECT_EQ(staged[1].error().message(), "file wrong.bin hash mismatch");
  // The one file left is that of a.bin: the failed build has removed its own. finish() handed it
  // over, so the test has to discard it.
  EXPECT_EQ(stagingFiles().size(), 1u);
  discardStagedFile(env_, *staged[0]);
  EXPECT_TRUE(stagingFiles().empty());
}

// When the scope ends, a.bin is staged but not taken and b.bin still waits. The destructor must
// remove the first and must not fetch the chunk of the second.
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

// A file of `count` chunks, none of them cached: their digests, in order, and its entry.
struct LargeFile {
  std::vector<std::string> hashes;
  std::vector<std::string> contents;
  FileEntry fe;
};

class StreamingTest : public StagerTest {
 protected:
  // The default of 16 + 4 = 20 chunks is above the streaming threshold. Path and index are part of
  // each chunk's text, so no two chunks share a digest.
  LargeFile largeFile(const std::string& path, size_t count = Stager::kStreamFromChunks + 4) {
    LargeFile f;
    for (size_t i = 0; i < count; ++i) {
      f.contents.push_back(path + " part " + std::to_string(i) + ";");
      f.hashes.push_back(chunk(f.contents.back(), false));
    }
    f.fe = entry(path, f.hashes);
    return f;
  }

  // Delivers the chunks from `from` up to but not including `to`.
  void arrive(Stager& stager, const LargeFile& f, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      putInCache(f.hashes[i], f.contents[i]);
      stager.arrived(f.hashes[i]);
    }
  }

  // The bytes of the only staging file, or "" while there is none.
  std::string stagingContent() const {
    const std::vector<std::string> files = stagingFiles();
    if (files.size() != 1) return "";
    std::ifstream in(files[0], std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(StreamingTest, ALargeFileIsBuiltChunkByChunkAsTheyArriveAndSmallFilesAreStagedMeanwhile) {
  const LargeFile big = largeFile("big.pak");
  const std::string small = chunk("small", false);
  const std::vector<FileEntry> files = {big.fe, entry("small.bin", {small})};
  Stager stager(env_, places_, download_);
  stager.start(files, [](const std::string&) { return true; });

  // Chunks 0 and 1, then 3: the build takes the first two and waits for chunk 2.
  arrive(stager, big, 0, 2);
  // Chunk 3 is in the cache but must not be appended while chunk 2 is missing, or the bytes would
  // be out of order.
  arrive(stager, big, 3, 4);
  const std::string firstTwo = big.contents[0] + big.contents[1];
  ASSERT_TRUE(eventually([&] { return stagingContent() == firstTwo; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stagingContent(), firstTwo);

  // A small file that becomes ready meanwhile is staged beside the build.
  putInCache(small, "small");
  stager.arrived(small);
  ASSERT_TRUE(eventually([&] { return stagingFiles().size() == 2; }));

  arrive(stager, big, 2, 3);
  arrive(stager, big, 4, big.hashes.size());
  std::vector<Result<StagedFile>> staged = stager.finish();
  ASSERT_EQ(staged.size(), 2u);
  ASSERT_TRUE(staged[0].ok() && staged[1].ok());
  EXPECT_TRUE(downloads_.empty());
  for (auto& s : staged) ASSERT_TRUE(placeStagedFile(env_, places_, *s).ok());
  std::string whole;
  for (const std::string& c : big.contents) whole += c;
  EXPECT_EQ(dir_.read("game/big.pak"), whole);
  EXPECT_EQ(dir_.read("game/small.bin"), "small");
  EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(StreamingTest, FinishCompletesABuildWhoseLastChunksNeverArrivedAndAWrongDigestFailsIt) {
  for (const bool wrongDigest : {false, true}) {
    SCOPED_TRACE(wrongDigest ? "wrong digest" : "right digest");
    downloads_.clear();
    // The path goes into the chunk texts, so the second round finds none of its chunks left in the
    // cache by the first.
    LargeFile big = largeFile(wrongDigest ? "wrong.pak" : "right.pak");
    if (wrongDigest) big.fe.SHA256 = sha256Hex("something else");
    const std::vector<FileEntry> files = {big.fe};
    Stager stager(env_, places_, download_);
    stager.start(files, [](const std::string&) { return true; });
    arrive(stager, big, 0, 3);
    // More bytes than chunk 0 holds show that the build is under way when finish() is called, so
    // finish() has to carry on with it.
    ASSERT_TRUE(eventually([&] { return stagingContent().size() > big.contents[0].size(); }));

    std::vector<Result<StagedFile>> staged = stager.finish();
    ASSERT_EQ(staged.size(), 1u);
    // Chunks 0 to 2 came from the cache; the other 17, 3 to 19, are fetched once each and in file
    // order.
    EXPECT_EQ(downloads_, std::vector<std::string>(big.hashes.begin() + 3, big.hashes.end()));
    if (wrongDigest) {
      ASSERT_FALSE(staged[0].ok());
      EXPECT_EQ(staged[0].error().message(), "file wrong.pak hash mismatch");
      EXPECT_TRUE(stagingFiles().empty());
    } else {
      ASSERT_TRUE(staged[0].ok());
      ASSERT_TRUE(placeStagedFile(env_, places_, *staged[0]).ok());
      EXPECT_EQ(dir_.read("game/right.pak").size(), big.fe.Size);
    }
  }
}

// Here the build has no outcome yet, so the file to remove is a half-written one, waiting for
// chunk 2.
TEST_F(StreamingTest, DestroyedDuringABuildRemovesItsStagingFile) {
  const LargeFile big = largeFile("big.pak");
  const std::vector<FileEntry> files = {big.fe};
  {
    Stager stager(env_, places_, download_);
    stager.start(files, [](const std::string&) { return true; });
    arrive(stager, big, 0, 2);
    ASSERT_TRUE(eventually([&] { return stagingContent() == big.contents[0] + big.contents[1]; }));
  }
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_TRUE(downloads_.empty());
  EXPECT_FALSE(dir_.exists("game/big.pak"));
}

}  // namespace
}  // namespace norv

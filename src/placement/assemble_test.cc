/*
 * Runs whole assemblies against real files in a test folder and checks both what is on disk
 * afterwards and which file operations led there. A test stores chunks in the cache or leaves them
 * to the download, describes a game file by their digests, and assembles it through a FaultEnv,
 * which injects failures and records calls and pauses. Tests that loop over rows and look at the
 * record make a new FaultEnv for each row, since the record grows with use. The failure tests
 * share one rule: the old game file stays intact and no staging file is left.
 */
#include "placement/assemble.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "placement/assembly_fixture_test.h"
#include "testing/fault_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace norv {
namespace {

using namespace std::chrono_literals;
using testkit::FaultEnv;
using testkit::Op;

// The plain route: all chunks are cached and sound, so nothing is downloaded, no operation has to
// be retried, and one staging file is enough.
TEST_F(AssembleTest, BuildsNestedFileAndLeavesNoStagingFile) {
  FileEntry fe = entry("data/map/a.bin", {chunk("alpha-"), chunk("beta-"), chunk("gamma")});
  fe.Chunks[0].Size = 999;  // listed sizes are not used; the content and the whole digest decide
  fe.Size = 1;
  ASSERT_TRUE(assemble(fe).ok());
  EXPECT_EQ(dir_.read("game/data/map/a.bin"), "alpha-beta-gamma");
  EXPECT_EQ(fileSha256Hex(defaultEnv(), dir_ / "game/data/map/a.bin").value(), fe.SHA256);
  EXPECT_TRUE(dir_.exists("stage/data/map"));  // the staging tree mirrors the game tree
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(env_.pauses().empty());
  EXPECT_TRUE(env_.everyFileClosedOnce());
  // Staged under the manifest path with a name of its own, then moved onto the game file.
  const std::vector<Path> staged = env_.createdNew();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(isTempNameOf(std::filesystem::path(staged[0]).filename().string(), "a.bin")) << staged[0];
  EXPECT_EQ(parentPath(staged[0]), dir_ / "stage/data/map");
  // A single rename, straight from the staging folder, means that no copy was made beside the game
  // file.
  EXPECT_EQ(env_.callsOf("rename"), std::vector<std::string>{staged[0] + " " + (dir_ / "game/data/map/a.bin")});
}

// On POSIX a rename may replace a read-only file, because the folder's permissions decide. The
// read-only row therefore injects the one refusal that Windows would give.
TEST_F(AssembleTest, ReplacesOldFilesWritableOrReadOnlyWithoutRemovingThemFirst) {
  struct Row {
    const char* name;
    unsigned mode;
    int deniedRenames;  // injected "Access is denied." failures of the rename (Windows' read-only)
  };
  const Row rows[] = {{"writable", 0644, 0}, {"read-only", 0444, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.write("game/b.dat", "old content", row.mode);
    const Path dest = dir_ / "game/b.dat";
    FaultEnv env(defaultEnv());
    // The last argument is how many times the call fails before it works again.
    if (row.deniedRenames > 0) env.fail(Op::kRename, dest, "rename b.dat: Access is denied.", row.deniedRenames);
    const FileEntry fe = entry("b.dat", {chunk("new content")});
    ASSERT_TRUE(assembleAndReplace(env, places_, fe, download_).ok());
    EXPECT_EQ(dir_.read("game/b.dat"), "new content");
    // One refused rename costs one pause and one change of mode before the next try succeeds; the
    // writable row needs neither.
    EXPECT_EQ(env.pauses().size(), static_cast<size_t>(row.deniedRenames));
    EXPECT_EQ(env.setModeCalls().size(), static_cast<size_t>(row.deniedRenames));
    // At no moment is the game file missing: it is never removed, only renamed over.
    EXPECT_EQ(env.count(Op::kRemove, dest), 0);
  }
}

// With no chunks the build is complete from the start, 0 of 0, and finish() compares the digest of
// no bytes at all.
TEST_F(AssembleTest, EmptyChunkListGivesEmptyFileOnlyForTheEmptyDigest) {
  dir_.write("game/empty.txt", "was here");
  FileEntry fe = entry("empty.txt", {});
  EXPECT_EQ(fe.SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(assemble(fe).ok());
  EXPECT_EQ(dir_.read("game/empty.txt"), "");

  // The first half replaced the old file with an empty one, so it is written again to show that
  // the failure below leaves it alone.
  dir_.write("game/empty.txt", "was here");
  // With no chunk to find damaged, replaceDamagedChunks() returns false and the mismatch is final
  // without a second assembly.
  fe.SHA256 = sha256Hex("something");
  EXPECT_EQ(assemble(fe).message(), "file empty.txt hash mismatch");
  EXPECT_EQ(dir_.read("game/empty.txt"), "was here");
}

TEST_F(AssembleTest, ChunkListedTwiceIsCopiedTwice) {
  const std::string a = chunk("ab"), b = chunk("cd");
  ASSERT_TRUE(assemble(entry("twice.bin", {a, b, a})).ok());
  EXPECT_EQ(dir_.read("game/twice.bin"), "abcdab");
  // Appending works through the list entry by entry, so a chunk listed twice is opened and read
  // twice. Only the repair after a mismatch skips repeats.
  EXPECT_EQ(env_.count(Op::kOpen, cachePath(a)), 2);
  EXPECT_TRUE(env_.everyFileClosedOnce());
}

TEST_F(AssembleTest, ChunkMissingFromTheCacheIsDownloadedFirst) {
  // The second chunk is known to the download but has no cache file, which appendChunk() notices
  // with stat() when its turn comes.
  const std::string a = chunk("cached|"), b = chunk("fetched", /*cached=*/false);
  ASSERT_TRUE(assemble(entry("x/y.bin", {a, b})).ok());
  EXPECT_EQ(downloads_, std::vector<std::string>{b});
  EXPECT_EQ(dir_.read("game/x/y.bin"), "cached|fetched");
}

TEST_F(AssembleTest, LockedChunkIsOpenedWithRetries) {
  const std::string a = chunk("locked for a while");
  env_.fail(Op::kOpen, cachePath(a),
            "open chunk: The process cannot access the file because it is being used by another process.", 3);
  ASSERT_TRUE(assemble(entry("l.bin", {a})).ok());
  // The pause starts at 25 ms and doubles: three failed opens wait 25, 50 and 100 ms, and the
  // fourth of the 20 allowed tries succeeds.
  EXPECT_EQ(env_.pauses(), (std::vector<Millis>{25ms, 50ms, 100ms}));
  EXPECT_EQ(dir_.read("game/l.bin"), "locked for a while");
}

// Breaks one step of the staging at a time. A row without a message stands for a failing download,
// and its `op` and `onChunk` are not used.
TEST_F(AssembleTest, FailuresWhileStagingRemoveTheStagingFileAndKeepTheOldFile) {
  struct Row {
    const char* name;
    Op op;
    bool onChunk;  // inject on the chunk's cache path, else on the staging file
    const char* message;
  };
  const Row rows[] = {
      {"download", Op::kOpen, false, nullptr},
      {"chunk open", Op::kOpen, true, "open chunk: Access is denied."},
      {"chunk read", Op::kRead, true, "read chunk: input/output error"},
      {"staging write", Op::kWrite, false, "write stage: no space left on device"},
      {"staging close", Op::kClose, false, "close stage: no space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.write("game/data/keep.bin", "old");
    // The row's name is part of the second chunk's content, so its digest is new in each row and
    // no cache file from an earlier row can stand in for it. It is left out of the cache only in
    // the download row. The first chunk is sound, so a failure on the second one finds a staging
    // file that already holds data.
    const std::string a = chunk("first"), b = chunk(std::string("second ") + row.name, row.message != nullptr);
    // The staging file's name contains a token that is not known beforehand, hence the wildcard.
    const Path stagePattern = dir_ / "stage/data/keep.bin.*";
    FaultEnv env(defaultEnv());
    // The fixture keeps this error between rows; without the reset, the first row's failure would
    // still be set in the later ones.
    downloadError_ = Error();
    std::string want;
    if (row.message == nullptr) {
      downloadError_ = Error::make("GET https://example.invalid/chunks/x: 404 Not Found");
      want = downloadError_.message();
    } else {
      env.fail(row.op, row.onChunk ? cachePath(b) : stagePattern, row.message);
      want = row.message;
    }
    // The error must come through word for word, with nothing added on its way up from the failing
    // step.
    EXPECT_EQ(assembleAndReplace(env, places_, entry("data/keep.bin", {a, b}), download_).message(), want);
    EXPECT_EQ(dir_.read("game/data/keep.bin"), "old");
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_TRUE(env.everyFileClosedOnce());
    // Without a rename the game file was never in reach of the failed build.
    EXPECT_TRUE(env.callsOf("rename").empty());
    // The staging file is closed before it is removed.
    ASSERT_EQ(env.createdNew().size(), 1u);
    const Path stage = env.createdNew()[0];
    const auto calls = env.calls();
    const auto closed = std::find(calls.begin(), calls.end(), "close " + stage);
    const auto removed = std::find(calls.begin(), calls.end(), "remove " + stage);
    // Positions in the call list give the order. A close that never happened would be end() and
    // fail here, but a missing removal would also be end() and pass, which is why the next check
    // is needed.
    EXPECT_LT(closed, removed);
    EXPECT_NE(removed, calls.end());
  }
}

// The chunks are sound and the listed digest is what differs: they give "onetwo", while the entry
// asks for "onetwo!". Hashing both in the cache finds nothing to replace, so building again could
// not change the result.
TEST_F(AssembleTest, MismatchWithoutDamagedChunkFailsAtOnce) {
  dir_.write("game/data/map/m.bin", "old");
  const std::string a = chunk("one"), b = chunk("two");
  FileEntry fe = entry("data/map/m.bin", {a, b});
  fe.SHA256 = sha256Hex("onetwo!");
  EXPECT_EQ(assemble(fe).message(), "file data/map/m.bin hash mismatch");
  EXPECT_EQ(dir_.read("game/data/map/m.bin"), "old");
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(dir_.exists("cache/" + a.substr(0, 2) + "/" + a));  // good chunks stay
  EXPECT_TRUE(dir_.exists("cache/" + b.substr(0, 2) + "/" + b));
  EXPECT_EQ(env_.createdNew().size(), 1u);  // no second assembly
  EXPECT_TRUE(env_.everyFileClosedOnce());
}

// Damage of these kinds passes the stat() check on the normal path, so it shows up only when the
// digest of the whole file is compared. The repair then replaces the chunk and builds again.
TEST_F(AssembleTest, DamagedCachedChunkIsFetchedAgain) {
  struct Row {
    const char* name;
    std::string cachedContent;
  };
  const Row rows[] = {{"zero length", ""}, {"cut short", "conte"}, {"other bytes", "CONTENT"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultEnv env(defaultEnv());
    downloads_.clear();
    // chunk() first stores the right content, and putInCache() then overwrites that cache file
    // under the same digest. This also undoes the repair made in the previous row.
    const std::string good = chunk(std::string("head ") + row.name), damaged = chunk("content");
    putInCache(damaged, row.cachedContent);
    // The good chunk stands on both sides of the damaged one, so the result shows that the second
    // assembly starts from the first chunk and keeps the list order.
    ASSERT_TRUE(assembleAndReplace(env, places_, entry("h.bin", {good, damaged, good}), download_).ok());
    EXPECT_EQ(dir_.read("game/h.bin"), std::string("head ") + row.name + "content" + "head " + row.name);
    EXPECT_EQ(downloads_, std::vector<std::string>{damaged});
    EXPECT_EQ(dir_.read("cache/" + damaged.substr(0, 2) + "/" + damaged), "content");
    // The first staging file was thrown away on the mismatch, and the second assembly used a new
    // one.
    EXPECT_EQ(env.createdNew().size(), 2u);
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_TRUE(env.everyFileClosedOnce());
  }
}

// The repair is tried once. What the download brings is not hashed again by the assembly itself,
// so bad data shows up as a second mismatch, and that one is final.
TEST_F(AssembleTest, ChunkStillWrongAfterFetchingAgainIsAMismatch) {
  dir_.write("game/w.bin", "old");
  const std::string a = chunk("right");
  putInCache(a, "wrong");
  server_[a] = "still wrong";  // a server that serves bad data (the real download would refuse it)
  FileEntry fe = entry("w.bin", {a});
  // The digest is set by hand to that of the right content, which neither the cache nor the server
  // holds in this test.
  fe.SHA256 = sha256Hex("right");
  EXPECT_EQ(assemble(fe).message(), "file w.bin hash mismatch");
  // One entry proves that the second mismatch did not start another round of fetching.
  EXPECT_EQ(downloads_, std::vector<std::string>{a});
  EXPECT_EQ(dir_.read("game/w.bin"), "old");
  EXPECT_TRUE(stagingFiles().empty());
}

// A damaged chunk is removed before its replacement is fetched. When the fetch fails, the cache is
// left without the chunk, so a later run sees it as missing and downloads it instead of reading
// bad data.
TEST_F(AssembleTest, FailedRefetchOfADamagedChunkReturnsTheDownloadError) {
  dir_.write("game/w.bin", "old");
  const std::string a = chunk("right");
  putInCache(a, "");
  downloadError_ = Error::make("chunk hash mismatch");
  EXPECT_EQ(assemble(entry("w.bin", {a})).message(), "chunk hash mismatch");
  EXPECT_EQ(dir_.read("game/w.bin"), "old");
  EXPECT_FALSE(dir_.exists("cache/" + a.substr(0, 2) + "/" + a));
}

TEST_F(AssembleTest, FailedMoveRemovesTheStagingFile) {
  const Path dest = dir_ / "game/r.bin";
  // Matched on the destination, so the rename from the staging folder fails although the staging
  // itself went well.
  env_.fail(Op::kRename, dest, "rename stage game: input/output error");
  EXPECT_EQ(assemble(entry("r.bin", {chunk("r")})).message(), "rename stage game: input/output error");
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_FALSE(dir_.exists("game/r.bin"));
  // This kind of error is not one that waiting could cure, so it is returned at the first try.
  EXPECT_TRUE(env_.pauses().empty());
}

TEST_F(AssembleTest, StagingOnAnotherDriveIsCopiedIntoPlace) {
  dir_.write("game/d/c.bin", "old");
  const Path dest = dir_ / "game/d/c.bin";
  // Matched on the staging file as the source: the move out of the staging folder fails, while the
  // later rename from the copy beside the game file does not match and goes through.
  env_.fail(Op::kRename, dir_ / "stage/d/c.bin.*", "rename stage game: invalid cross-device link");
  ASSERT_TRUE(assemble(entry("d/c.bin", {chunk("copied "), chunk("across")})).ok());
  EXPECT_EQ(dir_.read("game/d/c.bin"), "copied across");
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_TRUE(env_.pauses().empty());
  // Copied to a temporary file beside the game file, flushed, and renamed onto it: the old file
  // stays whole until the new one is complete, and none of the copies is left behind.
  const std::vector<Path> created = env_.createdNew();
  // The first is the staging file, the second the copy on the game's own drive.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(parentPath(created[1]), dir_ / "game/d");
  // Only the copy is synced; for the staging file, completeStage() merely starts the write-out.
  EXPECT_EQ(env_.callsOf("sync"), std::vector<std::string>{created[1]});
  EXPECT_EQ(env_.callsOf("rename").back(), created[1] + " " + dest);
  EXPECT_EQ(env_.count(Op::kRemove, dest), 0);
  EXPECT_FALSE(defaultEnv().stat(created[1]).ok());
  EXPECT_TRUE(env_.everyFileClosedOnce());
}

TEST_F(AssembleTest, ManyFilesAcrossDrivesListNoFolder) {
  // Every file of one folder moved across drives: each move costs its own files, never a listing
  // of the folder (which would make the whole update cost the square of the folder's size).
  constexpr int kFiles = 1000;
  // Given without a count, the fault holds for every matching rename, so all 1000 files have to be
  // copied.
  env_.fail(Op::kRename, dir_ / "stage/many/*", "rename stage game: invalid cross-device link");
  struct Notes : TempFileNotes {
    void creating(const Path&) override {}
    void created(const Path& path) override { told.push_back(path); }
    void notCreated(const Path&) override {}
    std::vector<Path> told;
  } notes;
  // `notes` is declared in this test and outlives the assemblies below, which report to it through
  // this pointer.
  places_.copies = &notes;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "many/f" + std::to_string(i) + ".bin";
    dir_.write("game/" + name, "old");
    ASSERT_TRUE(assemble(entry(name, {chunk("new " + std::to_string(i))})).ok()) << name;
  }
  EXPECT_EQ(env_.count(Op::kListDir), 0);
  // One report for each file: every move made exactly one temporary copy.
  EXPECT_EQ(notes.told.size(), size_t{kFiles});
  EXPECT_EQ(dir_.read("game/many/f999.bin"), "new 999");
}

TEST_F(AssembleTest, CopyToAnotherDriveThatFailsKeepsTheOldFile) {
  // The game drive fills up half-way through the copy.
  dir_.write("game/d/c.bin", "old and working");
  const Path dest = dir_ / "game/d/c.bin";
  env_.fail(Op::kRename, dir_ / "stage/d/c.bin.*", "rename stage game: invalid cross-device link");
  // The pattern asks for something after "c.bin.", so it matches the temporary copy and not the
  // game file. Writes to the staging file lie in another folder and succeed, which puts the
  // failure in the middle of the move.
  env_.fail(Op::kWrite, dir_ / "game/d/c.bin.*", "write c.bin: no space left on device");
  EXPECT_EQ(assemble(entry("d/c.bin", {chunk("new "), chunk("content")})).message(),
            "write c.bin: no space left on device");
  EXPECT_EQ(dir_.read("game/d/c.bin"), "old and working");
  // Lists the real folder to show that the half-written copy is gone and just the old file
  // remains.
  EXPECT_EQ(std::vector<std::string>{"c.bin"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "game/d")) names.push_back(e.path().filename());
    return names;
  }());
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_TRUE(env_.everyFileClosedOnce());
}

// A manifest path may use backslashes on any host. toHostPath() turns them into the host's
// separators before the path is joined to the game and staging folders.
TEST_F(AssembleTest, BackslashesInTheManifestPathBecomeFolders) {
  ASSERT_TRUE(assemble(entry("data\\sub\\k.bin", {chunk("k")})).ok());
  EXPECT_EQ(dir_.read("game/data/sub/k.bin"), "k");
}

TEST_F(AssembleTest, EmptyGameFolderMeansTheWorkingFolder) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // An empty game folder leaves the destination relative, so the process has to stand in the test
  // folder for the file to land where it can be checked.
  std::filesystem::current_path(dir_.path());
  places_.gameDir.clear();
  Error err = assemble(entry("w/here.bin", {chunk("here")}));
  // Set back before the assertion, because a failing ASSERT leaves the test at once and would skip
  // it.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(dir_.read("w/here.bin"), "here");
}

TEST_F(AssembleTest, PathsLeavingTheirFolderAreRefusedBeforeAnyFileIsTouched) {
  const std::string a = chunk("evil");
  struct Row {
    const char* path;
    const char* quoted;  // as the message shows it
  };
  // Backslashes and drive letters are refused on every host, not just on Windows. "data/.." and
  // "data/" stay inside the game folder but name a folder, not a file. The quoted form doubles
  // each backslash, so \evil is shown as \\evil.
  const Row rows[] = {
      {"", R"("")"},
      {"../evil.bin", R"("../evil.bin")"},
      {"data/../../evil.bin", R"("data/../../evil.bin")"},
      {"data\\..\\..\\evil.bin", R"("data\\..\\..\\evil.bin")"},
      {"/etc/evil", R"("/etc/evil")"},
      {"\\evil", R"("\\evil")"},
      {"C:\\evil.bin", R"("C:\\evil.bin")"},
      {"c:evil.bin", R"("c:evil.bin")"},
      {"data/..", R"("data/..")"},
      {"data/", R"("data/")"},
      {".", R"(".")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    FaultEnv env(defaultEnv());
    EXPECT_EQ(assembleAndReplace(env, places_, entry(row.path, {a}), download_).message(),
              std::string("unsafe file path in manifest: ") + row.quoted);
    // begin() checks the path before it creates the staging folder or looks at a chunk, so the
    // record has to be empty.
    EXPECT_TRUE(env.calls().empty());
  }
  EXPECT_FALSE(dir_.exists("evil.bin"));
  EXPECT_FALSE(dir_.exists("stage"));
}

// A digest becomes part of a path in the cache, below a folder named after its first two
// characters. One that is too short, or that holds a dot or a slash, could not name a cache file
// there or would point elsewhere.
TEST_F(AssembleTest, ChunkDigestsThatCannotNameACacheFileAreRefused) {
  for (const char* hash : {"", "a", "../../../../evil", "ab/cd", "a.b"}) {
    SCOPED_TRACE(hash);
    // Filled in by hand with no file digest, which does not matter here: the refusal comes long
    // before any digest is compared.
    FileEntry fe;
    fe.Path = "data/f.bin";
    fe.Chunks.push_back(Chunk{hash, 1});
    FaultEnv env(defaultEnv());
    EXPECT_EQ(assembleAndReplace(env, places_, fe, download_).message(),
              "bad chunk digest in manifest: \"" + std::string(hash) + "\"");
    EXPECT_TRUE(env.calls().empty());
  }
  EXPECT_TRUE(downloads_.empty());
}

}  // namespace
}  // namespace norv

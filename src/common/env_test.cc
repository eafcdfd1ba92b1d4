/*
 * Runs the file layer on real files in temporary folders, mostly through defaultEnv(), and checks
 * results, exact error texts and error kinds. The helpers built on top of it, for making folder
 * trees, reading in blocks, hashing and splitting paths, are tested here too. Each test that
 * touches the disk makes its own TempDir, so tests share no files. The lock and folder tests also
 * use threads to bring about waiting and races.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/path.h"
#include "common/sha256.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

using testkit::TempDir;

TEST(PosixEnv, ErrorsNameOperationPathAndSystemText) {
  TempDir dir;
  auto missing = defaultEnv().open(dir / "nope", OpenMode::kRead);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));

  dir.write("a", "x");
  // The source exists, so "no such file" can only come from the missing destination folder; the
  // message names both paths because the system error does not say which one failed.
  Error err = defaultEnv().rename(dir / "a", dir / "no/such/b");
  EXPECT_EQ(err.message(), "rename " + (dir / "a") + " " + (dir / "no/such/b") + ": no such file or directory");
}

TEST(PosixEnv, WritebackStartedMidwayKeepsEveryByteAndTheFileOpen) {
  TempDir dir;
  auto file = defaultEnv().open(dir / "staged", OpenMode::kCreateNew);
  ASSERT_TRUE(file.ok());
  const std::string first(300000, 'a');
  ASSERT_TRUE((*file)->write(first).ok());
  (*file)->startWriteback();
  // A second write shows that starting the writeback neither closed the file nor moved its
  // position.
  ASSERT_TRUE((*file)->write("tail").ok());
  (*file)->startWriteback();
  ASSERT_TRUE((*file)->close().ok());
  EXPECT_EQ(dir.read("staged"), first + "tail");
}

TEST(EnsureDir, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  ASSERT_TRUE(ensureDir(defaultEnv(), dir / "a/b/c").ok());
  auto info = defaultEnv().stat(dir / "a/b/c");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->isDir);
  // The umask takes bits away from mkdir's 0755. 022 takes none of them, since group and others
  // have no write bit there; a umask of 077 would leave 0700 and fail this check.
  EXPECT_EQ(info->mode & 0777, 0755u & ~0022u);
  // The second call meets a finished tree and must still succeed.
  EXPECT_TRUE(ensureDir(defaultEnv(), dir / "a/b/c").ok());
}

TEST(EnsureDir, FileInTheWayIsAnError) {
  TempDir dir;
  dir.write("f", "x");
  Error err = ensureDir(defaultEnv(), dir / "f/sub");
  EXPECT_FALSE(err.ok());
  // "File exists" is forgiven only when a folder is there; a plain file brings mkdir's error back
  // to the caller.
  EXPECT_EQ(ensureDir(defaultEnv(), dir / "f").message(), "mkdir " + (dir / "f") + ": file exists");
}

TEST(EnsureDir, ConcurrentCreatorsAllSucceed) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int i = 0; i < 8; ++i) {
    // All eight threads race to make the same three folders, and whoever loses a mkdir must still
    // report success. Each writes only its own int, so no lock is needed; i is copied because the
    // loop goes on changing it.
    threads.emplace_back([&, i] { failures[i] = ensureDir(defaultEnv(), dir / "x/y/z").ok() ? 0 : 1; });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Counts the reads made of a file.
class CountedFile : public FileWrapper {
 public:
  // Takes over the inner file but only borrows the counter, which must outlive this object.
  CountedFile(std::unique_ptr<File> inner, int* reads) : FileWrapper(std::move(inner)), reads_(reads) {}
  Result<size_t> read(std::span<char> buf) override {
    ++*reads_;
    return FileWrapper::read(buf);
  }

 private:
  int* reads_;
};

// The cases pin down when reading may stop: after a short read that lands exactly on the given
// size, or else after a read that returns nothing. With a 5-byte buffer, 5 + 5 reaches 10 but both
// reads are full, so a third one is expected.
TEST(ForEachBlock, AKnownSizeSavesTheReadThatMeetsTheEndButNeverCutsAFileShort) {
  TempDir dir;
  dir.write("f", "0123456789");
  struct Case {
    size_t buffer;
    std::optional<uint64_t> size;
    int reads;
  };
  const Case cases[] = {
      {64, 10, 1},            // read whole in one short read: that was the end
      {64, std::nullopt, 2},  // without the size, the read that returns nothing ends it
      {4, 10, 3},             // 4 + 4 + 2
      {5, 10, 3},             // two full reads say nothing of the end
      {64, 5, 2},             // the file grew after its size was taken: read on to its end
      {64, 12, 2},            // ...or shrank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.buffer) + ", size " + (c.size ? std::to_string(*c.size) : "unknown"));
    auto opened = defaultEnv().open(dir / "f", OpenMode::kRead);
    ASSERT_TRUE(opened.ok());
    int reads = 0;
    CountedFile file(std::move(*opened), &reads);
    std::vector<char> buf(c.buffer);
    std::string got;
    Error err = forEachBlock(file, buf, [&](std::string_view block) {
      got += block;
      return Error();
    }, c.size);
    EXPECT_TRUE(err.ok());
    // The content must be whole in every case: a wrong size may cost a read, never bytes.
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(Path, ParentAndJoin) {
  EXPECT_EQ(parentPath("/a/b/c"), "/a/b");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("c"), ".");
  EXPECT_EQ(fileName("/a/b/c.bin"), "c.bin");
  EXPECT_EQ(fileName("c"), "c");
  // A trailing separator leaves an empty name, not the name of the folder.
  EXPECT_EQ(fileName("/a/"), "");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(toHostPath("data\\map/a.bin"), "data/map/a.bin");
}

TEST(Sha256, StreamsFilesAndKnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  // Three full buffers and 17 bytes more, so the hash has to carry its state across blocks and
  // take a short last one.
  std::string big(3 * kHashBufferSize + 17, 'q');
  dir.write("big", big);
  auto got = fileSha256Hex(defaultEnv(), dir / "big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sha256Hex(big));
}

TEST(PosixEnv, CreateNewRefusesAnythingThere) {
  TempDir dir;
  auto first = defaultEnv().open(dir / "n", OpenMode::kCreateNew);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE((*first)->write("mine").ok());
  // The first file is still open here; the refusal depends on the name being taken, not on
  // anybody's lock.
  auto second = defaultEnv().open(dir / "n", OpenMode::kCreateNew);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "open " + (dir / "n") + ": file exists");
  ASSERT_TRUE((*first)->close().ok());
  // The refused open must not have truncated the file.
  EXPECT_EQ(dir.read("n"), "mine");
}

TEST(PosixEnv, ListsFoldersWithTheKindOfEachEntry) {
  TempDir dir;
  dir.write("a.txt", "x");
  dir.write("sub/b", "y");
  auto entries = defaultEnv().listDir(dir.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> seen;
  for (const DirEntry& e : *entries) seen.push_back(e.name + (e.isDir ? "/" : ""));
  // Folder entries come in no fixed order. Only the top level is listed, so "sub/b" shows up just
  // as "sub/".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "sub/"}));
  EXPECT_TRUE(defaultEnv().listDir(dir / "none").error().is(ErrorKind::kNotFound));
}

TEST(PosixEnv, FileIdentityFollowsLinksNotNames) {
  TempDir dir;
  dir.write("exe", "program");
  // Same bytes but another inode, so equal content must not count as the same file.
  dir.write("copy", "program");
  ASSERT_EQ(::link((dir / "exe").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "exe").c_str(), (dir / "soft").c_str()), 0);
  const FileId exe = defaultEnv().fileId(dir / "exe").value();
  EXPECT_EQ(defaultEnv().fileId(dir / "hard").value(), exe);
  EXPECT_EQ(defaultEnv().fileId(dir / "soft").value(), exe);
  EXPECT_NE(defaultEnv().fileId(dir / "copy").value(), exe);
  EXPECT_TRUE(defaultEnv().fileId(dir / "none").error().is(ErrorKind::kNotFound));
}

TEST(PosixEnv, LockIsExclusiveUntilReleased) {
  TempDir dir;
  const Path file = dir / "update.lock";
  auto first = defaultEnv().lockFile(file, LockWait::kNo);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(dir.exists("update.lock"));
  // flock locks belong to the open file, not to the process, so a second open conflicts even
  // within one process and the test needs no child.
  auto busy = defaultEnv().lockFile(file, LockWait::kNo);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().is(ErrorKind::kBusy));
  EXPECT_EQ(busy.error().message(), "lock " + file + ": held by another process");

  // A waiting locker gets it as soon as the holder lets go.
  std::thread release([&] {
    // The pause gives the main thread time to start waiting; should it come later, it finds the
    // lock free and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Destroying the lock object closes its descriptor, which wakes the waiter.
    first.value().reset();
  });
  auto waited = defaultEnv().lockFile(file, LockWait::kYes);
  release.join();
  EXPECT_TRUE(waited.ok()) << waited.error().message();
}

TEST(PosixEnv, LockOnAFileThatCannotBeWrittenWorks) {
  TempDir dir;
  // No write bit for anybody, as on an installed program. Root may write regardless, so run as
  // root the test proves less.
  dir.write("exe", "program", 0555);
  auto lock = defaultEnv().lockFile(dir / "exe", LockWait::kNo);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  // Locking opens with O_CREAT but without truncation, so the content stays.
  EXPECT_EQ(dir.read("exe"), "program");
}

}  // namespace
}  // namespace norv

#include "common/env.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/path.h"
#include "common/sha256.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

using testing::TempDir;

TEST(PosixEnv, ErrorsNameOperationPathAndSystemText) {
  TempDir dir;
  auto missing = defaultEnv().open(dir / "nope", OpenMode::kRead);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));

  dir.write("a", "x");
  Error err = defaultEnv().rename(dir / "a", dir / "no/such/b");
  EXPECT_EQ(err.message(), "rename " + (dir / "a") + " " + (dir / "no/such/b") + ": no such file or directory");
}

TEST(EnsureDir, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  ASSERT_TRUE(ensureDir(defaultEnv(), dir / "a/b/c").ok());
  auto info = defaultEnv().stat(dir / "a/b/c");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->isDir);
  EXPECT_EQ(info->mode & 0777, 0755u & ~0022u);
  EXPECT_TRUE(ensureDir(defaultEnv(), dir / "a/b/c").ok());
}

TEST(EnsureDir, FileInTheWayIsAnError) {
  TempDir dir;
  dir.write("f", "x");
  Error err = ensureDir(defaultEnv(), dir / "f/sub");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ensureDir(defaultEnv(), dir / "f").message(), "mkdir " + (dir / "f") + ": file exists");
}

TEST(EnsureDir, ConcurrentCreatorsAllSucceed) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { failures[i] = ensureDir(defaultEnv(), dir / "x/y/z").ok() ? 0 : 1; });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Path, ParentAndJoin) {
  EXPECT_EQ(parentPath("/a/b/c"), "/a/b");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("c"), ".");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(toHostPath("data\\map/a.bin"), "data/map/a.bin");
}

TEST(Sha256, StreamsFilesAndKnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  std::string big(3 * kHashBufferSize + 17, 'q');
  dir.write("big", big);
  auto got = fileSha256Hex(defaultEnv(), dir / "big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sha256Hex(big));
}

}  // namespace
}  // namespace norv

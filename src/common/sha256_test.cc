/*
 * Compares the digest of a file read in blocks with the digest of the same content hashed in
 * memory, on the calling thread and with read-ahead. Wrappers around the real environment shorten
 * reads, make them fail or record the thread they run on. fileSha256Hex takes its size hint from
 * stat, so the file's size selects the path there, while the FileHasher test passes the hint
 * itself.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

using testkit::TempDir;

// Bytes that differ from one buffer to the next, so that a buffer hashed twice, skipped or out
// of order changes the digest.
std::string patterned(size_t size) {
  std::string s(size, '\0');
  // A xorshift generator with a fixed seed, so each run gets the same bytes and a shorter result
  // is a prefix of a longer one. The seed must not be zero: shifts and xors would keep it zero and
  // the content would be constant.
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Files whose reads return at most `piece` bytes at a time and fail once `failAt` bytes have been
// read (never when failAt is 0).
class PieceEnv : public EnvWrapper {
 public:
  PieceEnv(Env& target, size_t piece, size_t failAt) : EnvWrapper(target), piece_(piece), failAt_(failAt) {}

  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    auto file = target().open(path, mode);
    if (!file.ok()) return file.error();
    // The wrapper owns the real file and starts its own count, so failAt applies to each opened
    // file separately.
    return std::unique_ptr<File>(new PieceFile(std::move(*file), path, piece_, failAt_));
  }

 private:
  class PieceFile : public FileWrapper {
   public:
    PieceFile(std::unique_ptr<File> inner, Path path, size_t piece, size_t failAt)
        : FileWrapper(std::move(inner)), path_(std::move(path)), piece_(piece), failAt_(failAt) {}
    Result<size_t> read(std::span<char> buf) override {
      // Tested before reading, so the read that crosses the limit still succeeds: with failAt 1
      // and pieces of 1 MiB, the first read delivers its bytes and the second fails.
      if (failAt_ != 0 && done_ >= failAt_) return Error::make("read " + path_ + ": input/output error");
      // The smaller of the two sizes is taken because first() must not be asked for more than the
      // span holds.
      auto n = FileWrapper::read(buf.first(std::min(buf.size(), piece_)));
      if (n.ok()) done_ += *n;
      return n;
    }

   private:
    Path path_;
    size_t piece_;
    size_t failAt_;
    size_t done_ = 0;
  };

  size_t piece_;
  size_t failAt_;
};

TEST(FileSha256Hex, DigestOfEverySizeAroundTheBufferAndReadAheadBounds) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t piece;  // largest read the file gives
  };
  const size_t b = kHashBufferSize;
  const size_t r = kReadAheadBlockSize;
  const size_t a = kReadAheadMinBytes;
  const std::vector<Case> cases = {
      {0, b},     {1, b},          {b - 1, b},      {b, b},    {b + 1, b},        {a - 1, r}, {a, r},
      {a + 1, r}, {11 * r + 7, r}, {a + 3, 100000}, {5000, 1}, {6 * b + 5, 4096},
  };
  // The sizes lie on both sides of each bound. 11 * r + 7 makes twelve blocks, so the ring of
  // three buffers is reused several times and ends with a block of 7 bytes. a + 3 with pieces of
  // 100000 is read ahead with buffers that are only partly filled, so hashing a whole buffer
  // instead of its recorded size would show.
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", reads of at most " + std::to_string(c.piece));
    const std::string content = patterned(c.size);
    dir.write("f", content);
    PieceEnv env(defaultEnv(), c.piece, 0);
    auto got = fileSha256Hex(env, dir / "f");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, sha256Hex(content));
  }
}

// Records the threads that read files.
class ReaderThreadEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    auto file = target().open(path, mode);
    if (!file.ok()) return file.error();
    return std::unique_ptr<File>(new ThreadFile(std::move(*file), *this));
  }
  std::vector<std::thread::id> readers() {
    // Returns a copy made under the lock, which the caller can walk while files are still being
    // read.
    std::lock_guard lock(mu_);
    return readers_;
  }

 private:
  class ThreadFile : public FileWrapper {
   public:
    ThreadFile(std::unique_ptr<File> inner, ReaderThreadEnv& env) : FileWrapper(std::move(inner)), env_(env) {}
    Result<size_t> read(std::span<char> buf) override {
      {
        // With read-ahead this runs on the reader thread, so the list needs the lock. It is
        // released before the read itself, so reads of different files do not wait for each other.
        std::lock_guard lock(env_.mu_);
        env_.readers_.push_back(std::this_thread::get_id());
      }
      return FileWrapper::read(buf);
    }

   private:
    // A reference, so the environment must outlive the files it opened.
    ReaderThreadEnv& env_;
  };

  std::mutex mu_;
  std::vector<std::thread::id> readers_;
};

TEST(FileHasher, OnlyFilesOfFourReadAheadBlocksOrMoreAreReadOnAnotherThreadAndOnlyWhenAllowed) {
  TempDir dir;
  struct Case {
    size_t size;
    ReadAhead allowed;
    bool readAhead;
  };
  const std::vector<Case> cases = {{10, ReadAhead::kWhenLarge, false},
                                   {kReadAheadMinBytes - 1, ReadAhead::kWhenLarge, false},
                                   {kReadAheadMinBytes, ReadAhead::kWhenLarge, true},
                                   {kReadAheadMinBytes, ReadAhead::kNever, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.allowed == ReadAhead::kNever ? ", never" : ""));
    const std::string content = patterned(c.size);
    dir.write("f", content);
    ReaderThreadEnv env(defaultEnv());
    FileHasher hasher;
    // The hint equals the real size here. It is the hint that hash() compares with
    // kReadAheadMinBytes: 4194304 starts a reader, 4194303 does not, and kNever rules it out at
    // any size.
    auto digest = hasher.hash(env, dir / "f", c.size, nullptr, nullptr, c.allowed);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digestText(*digest), sha256Hex(content));
    const std::vector<std::thread::id> readers = env.readers();
    ASSERT_FALSE(readers.empty());
    for (std::thread::id id : readers) {
      // Each read must be on this thread exactly when no read-ahead is expected. Where no thread
      // can be started, hash() falls back to this thread and the read-ahead case fails here.
      EXPECT_EQ(id == std::this_thread::get_id(), !c.readAhead);
      EXPECT_EQ(id, readers.front());  // one reader per file
    }
  }
}

TEST(FileSha256Hex, ReadErrorIsReturnedUnchangedOnBothPaths) {
  TempDir dir;
  const size_t b = kHashBufferSize;
  const size_t r = kReadAheadBlockSize;
  struct Case {
    size_t size;
    size_t failAt;
    size_t piece;  // largest read the file gives
  };
  // A small file comes in reads of 4 KiB here: one that fits a single read is done with that read.
  const std::vector<Case> cases = {
      {b / 2, 4096, 4096}, {3 * b, 2 * b, b}, {8 * r, 1, r}, {8 * r, 5 * r, r}, {8 * r, 8 * r, r}};
  // The first two cases are below the read-ahead bound, the rest above it. In the last, all eight
  // blocks arrive and the error takes the place of the read that would report the end, so a digest
  // of the complete content must still be withheld.
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", failing after " + std::to_string(c.failAt));
    dir.write("f", patterned(c.size));
    PieceEnv env(defaultEnv(), c.piece, c.failAt);
    auto got = fileSha256Hex(env, dir / "f");
    ASSERT_FALSE(got.ok());
    // The whole message is compared: the error passes from the reader thread to the caller with
    // nothing added.
    EXPECT_EQ(got.error().message(), "read " + (dir / "f") + ": input/output error");
  }
}

TEST(FileSha256Hex, MissingFileIsNotFoundAndLargeFilesAreClosedOnce) {
  TempDir dir;
  testkit::FaultEnv env(defaultEnv());
  auto missing = fileSha256Hex(env, dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");

  // Five blocks and 3 bytes are enough for read-ahead, so the file is closed by the caller after
  // another thread has read it.
  const std::string content = patterned(5 * kReadAheadBlockSize + 3);
  dir.write("big", content);
  auto got = fileSha256Hex(env, dir / "big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sha256Hex(content));
  EXPECT_TRUE(env.everyFileClosedOnce());
  EXPECT_EQ(env.openFiles(), 0);
}

TEST(FileSha256Hex, FileThatCannotBeStatedIsStillHashed) {
  TempDir dir;
  const std::string content = patterned(6 * kReadAheadBlockSize);
  dir.write("big", content);
  testkit::FaultEnv env(defaultEnv());
  // Without a size from stat the hint is 0, so these six blocks are read on the calling thread
  // although the file is large enough for read-ahead.
  env.fail(testkit::Op::kStat, dir / "big", "stat: injected");
  auto got = fileSha256Hex(env, dir / "big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sha256Hex(content));
}

TEST(FileSha256Hex, SeveralThreadsHashLargeFilesAtOnce) {
  TempDir dir;
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    // The contents share their beginning and differ in length by 12345 bytes, which is enough to
    // give each file its own digest.
    contents.push_back(patterned(kReadAheadMinBytes + static_cast<size_t>(i) * 12345));
    dir.write("f" + std::to_string(i), contents.back());
  }
  // Sized before the threads start, so that each writes only its own element and the vector never
  // reallocates under them.
  std::vector<std::string> got(contents.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < contents.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = fileSha256Hex(defaultEnv(), dir / ("f" + std::to_string(i)));
      // An error message in place of the digest fails the comparison below and shows the reason.
      got[i] = r.ok() ? *r : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(got[i], sha256Hex(contents[i])) << i;
}

}  // namespace
}  // namespace norv

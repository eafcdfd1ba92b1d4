#include "common/sha256_lanes.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Each lane's stream is fed in pieces of its own sizes, so that the lanes run together for a
// while, then apart, with idle rounds and restarts between streams; every digest is OpenSSL's.
TEST(Sha256Lanes, GiveOpenSslsDigestsHoweverTheStreamsAreCutAndInterleaved) {
  if (!Sha256Lanes::available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  // Lengths around the padding's and the blocks' boundaries, and a few longer ones.
  const std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65536 + 17};
  // Piece sizes: 0 leaves the lane idle for a round.
  const std::vector<size_t> pieces = {0, 1, 63, 64, 65, 200, 4096, 100000};
  std::mt19937 rng(12345);
  for (size_t round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Sha256Lanes lanes;
    struct Stream {
      std::string bytes;
      size_t fed = 0;
      int left = 0;  // streams still to hash in this lane after this one
    };
    std::array<Stream, Sha256Lanes::kLanes> streams;
    for (auto& s : streams) {
      s.bytes = randomBytes(rng, lengths[rng() % lengths.size()]);
      s.left = static_cast<int>(rng() % 3);
    }
    for (bool busy = true; busy;) {
      std::array<std::string_view, Sha256Lanes::kLanes> feed{};
      for (size_t lane = 0; lane < Sha256Lanes::kLanes; ++lane) {
        Stream& s = streams[lane];
        const size_t n = std::min(pieces[rng() % pieces.size()], s.bytes.size() - s.fed);
        feed[lane] = std::string_view(s.bytes).substr(s.fed, n);
        s.fed += n;
      }
      lanes.update(feed);
      busy = false;
      for (size_t lane = 0; lane < Sha256Lanes::kLanes; ++lane) {
        Stream& s = streams[lane];
        if (s.left < 0) continue;
        busy = true;
        if (s.fed < s.bytes.size()) continue;
        EXPECT_EQ(digestText(lanes.finish(lane)), sha256Hex(s.bytes)) << "lane " << lane << ", " << s.bytes.size();
        lanes.restart(lane);
        s.bytes = --s.left >= 0 ? randomBytes(rng, lengths[rng() % lengths.size()]) : std::string();
        s.fed = 0;
      }
    }
  }
}

TEST(Sha256Lanes, KnownDigests) {
  if (!Sha256Lanes::available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  Sha256Lanes lanes;
  lanes.update({"abc", "", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"});
  EXPECT_EQ(digestText(lanes.finish(0)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digestText(lanes.finish(1)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digestText(lanes.finish(2)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Files of sizes around the block's, streamed in whichever lane is free: each outcome is the
// file's own, read errors and missing files included, and an observer that wants a file sees all
// of its bytes in order.
TEST(FileLanes, EachFileGetsItsOwnOutcomeWhateverLaneItRunsIn) {
  if (!Sha256Lanes::available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  testkit::TempDir dir;
  std::mt19937 rng(99);
  const size_t block = kHashBufferSize;
  const std::vector<size_t> sizes = {0, 1, block - 1, block, block + 1, 5 * block + 3, 200, 3 * block};
  std::vector<std::string> contents;
  std::vector<Path> paths;
  for (size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(randomBytes(rng, sizes[i]));
    paths.push_back(dir / ("f" + std::to_string(i)));
    dir.write("f" + std::to_string(i), contents.back());
  }
  paths.push_back(dir / "missing");
  contents.emplace_back();
  testkit::FaultEnv env(defaultEnv());
  env.fail(testkit::Op::kRead, paths[5], "read f5: input/output error");
  // Sees the blocks of the files that are not 200 bytes long.
  struct Collect : BlockObserver {
    bool wants(uint64_t size) override { return size != 200; }
    void block(std::string_view bytes) override { seen += bytes; }
    std::string seen;
  };
  std::deque<Collect> observers(paths.size());

  FileLanes lanes;
  std::array<size_t, FileLanes::kLanes> fileIn{};
  std::map<size_t, std::string> outcome;  // file -> digest text or error message
  std::atomic<uint64_t> hashed{0};
  size_t next = 0;
  for (;;) {
    for (size_t lane = 0; lane < FileLanes::kLanes; ++lane) {
      while (!lanes.holds(lane) && next < paths.size()) {
        const size_t file = next++;
        if (Error err = lanes.open(env, lane, paths[file], &observers[file])) {
          EXPECT_TRUE(err.is(ErrorKind::kNotFound)) << err.message();
          outcome[file] = "not found";  // the lane is still free
        } else {
          fileIn[lane] = file;
        }
      }
    }
    if (lanes.held() == 0) break;
    lanes.step(&hashed, [&](size_t lane, const Result<Digest>& digest) {
      outcome[fileIn[lane]] = digest.ok() ? digestText(digest.value()) : digest.error().message();
    });
  }
  ASSERT_EQ(outcome.size(), paths.size());
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 5) {
      EXPECT_EQ(outcome[i], "read f5: input/output error");
      continue;
    }
    total += sizes[i];
    EXPECT_EQ(outcome[i], sha256Hex(contents[i]));
    EXPECT_EQ(observers[i].seen, sizes[i] == 200 ? "" : contents[i]);
  }
  EXPECT_EQ(outcome[paths.size() - 1], "not found");
  EXPECT_EQ(hashed.load(), total);
  EXPECT_EQ(env.openFiles(), 0);
}

// A file and its chunks in one pass: each piece's digest and the whole's are OpenSSL's, on either
// path (lanes where the CPU has them).
TEST(Sha256OfPieces, GivesEachPieceAndTheWhole) {
  std::mt19937 rng(777);
  const std::string whole = randomBytes(rng, 300000);
  const std::vector<size_t> cuts = {0, 1, 64, 65, 1000, 32768, 100000, 165870, 300000};
  Sha256OfPieces hashes;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::string_view piece = std::string_view(whole).substr(cuts[i], cuts[i + 1] - cuts[i]);
    EXPECT_EQ(digestText(hashes.piece(piece)), sha256Hex(piece)) << i;
  }
  EXPECT_EQ(digestText(hashes.finish()), sha256Hex(whole));
}

}  // namespace
}  // namespace norv

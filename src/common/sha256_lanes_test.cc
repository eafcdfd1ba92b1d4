#include "common/sha256_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/sha256.h"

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

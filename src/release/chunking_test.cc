/*
 * Cuts seeded pseudo-random data and checks the lengths and digests that come out: pinned cut
 * points, size limits, how far an edit spreads, and agreement between cutting in memory, as a
 * stream and from a file. chunkLengths is the yardstick: chunkDigests hashes its pieces, and the
 * stream and file tests compare their own results with it. The last test leaves the cutting aside
 * and checks which chunking descriptions are accepted from a manifest.
 */
#include "release/chunking.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "common/sha256.h"
#include "testing/temp_dir.h"

namespace norv {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// Spreads each 64-bit draw over eight bytes, lowest byte first, by shifting, so the bytes don't
// depend on the machine's byte order; the standard fixes the generator's sequence. The pinned
// lengths below rest on these exact bytes, so any change here moves them. A size that is not a
// multiple of eight uses only part of the last draw: 9 bytes take two draws and one byte of the
// second.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// The lengths are computed once, from the whole of `data`, before the loop starts to shorten its
// own copy of the view; each pass then finds the next chunk at the front.
std::vector<std::string> chunkDigests(std::string_view data) {
  std::vector<std::string> out;
  for (size_t len : chunkLengths(data)) {
    out.push_back(sha256Hex(data.substr(0, len)));
    data.remove_prefix(len);
  }
  return out;
}

TEST(Chunker, BoundariesAreFixedByTheContent) {
  const std::string data = randomBytes(24 * kMiB, 1);
  const std::vector<size_t> lengths = chunkLengths(data);
  EXPECT_EQ(chunkLengths(data), lengths);
  // The chunks must cover the input with no byte lost or counted twice.
  EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), data.size());
  // The boundaries of a release must not move between builds of the publisher, or no chunk of an
  // earlier release would be reused: pin them for this input, with today's limits and with those
  // that earlier releases were cut with (their manifests name them, and updaters cut old files so).
  const std::vector<size_t> pinned(lengths.begin(), lengths.begin() + 4);
  // Taking four lengths is within bounds: 24 MiB in chunks of at most 512 KiB makes at least 48 of
  // them, and with the earlier 4 MiB maximum at least 6.
  EXPECT_EQ(pinned, (std::vector<size_t>{174909, 139215, 155982, 165321}));
  const ChunkLimits earlier{256 * 1024, 1024 * 1024, 4 * kMiB};
  const std::vector<size_t> earlierLengths = chunkLengths(data, earlier);
  const std::vector<size_t> earlierPinned(earlierLengths.begin(), earlierLengths.begin() + 4);
  EXPECT_EQ(earlierPinned, (std::vector<size_t>{1144973, 1176896, 545131, 1730753}));
}

TEST(Chunker, SizesStayWithinTheLimitsAndNearTheAverage) {
  const std::string data = randomBytes(64 * kMiB, 2);
  const std::vector<size_t> lengths = chunkLengths(data);
  for (size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_LE(lengths[i], kReleaseChunkLimits.maxSize);
    // The last chunk is whatever remains, so only those before it must reach the minimum.
    if (i + 1 < lengths.size()) {
      EXPECT_GE(lengths[i], kReleaseChunkLimits.minSize);
    }
  }
  // 64 MiB at an average of 128 KiB: about 512, far from the 128 that maximum-size cuts alone
  // would give.
  EXPECT_GT(lengths.size(), 320u);
  // 800 chunks would mean about 84 KB each and 320 about 210 KB, so the two bounds leave room on
  // either side of the 128 KiB average.
  EXPECT_LT(lengths.size(), 800u);
}

// With blocks of a fixed size, 1000 inserted bytes would shift the content of every later block;
// here the cuts must fall back into step soon after the insertion.
TEST(Chunker, InsertionChangesOnlyTheChunksAroundIt) {
  const std::string original = randomBytes(32 * kMiB, 3);
  const size_t at = 16 * kMiB + 12345;
  std::string edited = original;
  edited.insert(at, randomBytes(1000, 4));

  const std::vector<std::string> before = chunkDigests(original);
  const std::vector<std::string> after = chunkDigests(edited);
  const std::vector<size_t> lengths = chunkLengths(original);

  // Every chunk that ends before the insertion is unchanged.
  size_t offset = 0;
  // Both a count and an index. The loop stops before the end of `lengths`, because they add up to
  // 32 MiB and `at` lies near the middle.
  size_t unchangedHead = 0;
  while (offset + lengths[unchangedHead] <= at) offset += lengths[unchangedHead++];
  // std::equal reads this many entries of `after`, so a shorter list has to end the test here.
  ASSERT_GE(after.size(), unchangedHead);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + unchangedHead, after.begin()));

  // From a few chunks after it on, the two lists agree again to the end.
  size_t same = 0;
  // Compared from the back, since the edit may change the number of chunks and the same index
  // would then mean different chunks.
  while (same < before.size() && same < after.size() &&
         before[before.size() - 1 - same] == after[after.size() - 1 - same]) {
    ++same;
  }
  // What neither the equal head nor the equal tail covers: the chunk that took the insertion and
  // any that follow until the cuts agree again.
  const size_t changedOriginal = before.size() - unchangedHead - same;
  EXPECT_LE(changedOriginal, 3u) << "of " << before.size() << " chunks";
}

TEST(Chunker, SmallEmptyAndUncuttableInputs) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<size_t> lengths;
  };
  // Input up to the minimum size comes out as one chunk of its full length, while empty input
  // gives no chunk at all, not one of length zero.
  const Case cases[] = {
      {"empty", "", {}},
      {"one byte", "x", {1}},
      {"just under the minimum", randomBytes(kReleaseChunkLimits.minSize - 1, 5), {kReleaseChunkLimits.minSize - 1}},
      {"exactly the minimum", randomBytes(kReleaseChunkLimits.minSize, 6), {kReleaseChunkLimits.minSize}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunkLengths(c.data), c.lengths);
  }
}

TEST(Chunker, MaximumSizeIsRespectedWhereNoCutPointExists) {
  // A tiny average with a minimum near the maximum leaves no room for content cuts past the max.
  const ChunkLimits limits{1024, 1u << 30, 4096};
  const std::string data = randomBytes(10000, 7);
  EXPECT_EQ(chunkLengths(data, limits), (std::vector<size_t>{4096, 4096, 1808}));
}

TEST(Chunker, StreamingAFileGivesTheSameChunksAsMemory) {
  testkit::TempDir dir;
  // Larger than the read buffer, with a tail shorter than the minimum.
  const std::string data = randomBytes(19 * kMiB + 777, 8);
  dir.write("big.bin", data);
  std::vector<std::string> streamed;
  size_t reported = 0;
  Error err = chunkFile(
      defaultEnv(), dir / "big.bin",
      [&](std::string_view chunk) {
        // The digest is kept and not the view, whose bytes are valid only during the call.
        streamed.push_back(sha256Hex(chunk));
        return Error();
      },
      [&](size_t n) { reported += n; });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(streamed, chunkDigests(data));
  // Each progress call carries the size of one read, not a running total, so the sum must be the
  // file's size.
  EXPECT_EQ(reported, data.size());
}

TEST(Chunker, AStreamFedInBlocksOfAnySizeIsCutAsTheWhole) {
  const std::string data = randomBytes(9 * kMiB + 4321, 12);
  const ChunkLimits small{2048, 8192, 32768};
  const ChunkLimits tight{1024, 1u << 30, 4096};  // no content cut before the maximum
  for (const ChunkLimits& limits : {kReleaseChunkLimits, small, tight}) {
    // 4093 is prime, so block ends drift against the chunk limits; a block of 1 MiB is longer than
    // the largest chunk, so one feed must be able to report several cuts; the last size feeds
    // everything at once.
    for (size_t block : {size_t{1}, size_t{4093}, size_t{1} << 20, data.size()}) {
      if (block == 1 && &limits == &kReleaseChunkLimits) continue;  // slow and adds nothing
      SCOPED_TRACE(std::to_string(limits.avgSize) + " in blocks of " + std::to_string(block));
      StreamCutter cutter(limits);
      std::vector<uint32_t> lengths;
      for (size_t at = 0; at < data.size(); at += block) {
        // substr shortens the final block to the bytes that are left.
        cutter.feed(std::string_view(data).substr(at, block), lengths);
      }
      // Has to come after the last feed: a chunk still open at the end of the stream is reported
      // only here.
      cutter.finish(lengths);
      const std::vector<size_t> whole = chunkLengths(data, limits);
      EXPECT_EQ(std::vector<size_t>(lengths.begin(), lengths.end()), whole);
    }
  }
  StreamCutter empty;
  std::vector<uint32_t> none;
  empty.finish(none);
  EXPECT_TRUE(none.empty());
}

TEST(Chunker, EmptyFileHasNoChunksAndErrorsComeBack) {
  testkit::TempDir dir;
  dir.write("empty", "");
  // Counts the calls, to show that an empty file doesn't lead to a call with an empty chunk.
  int calls = 0;
  auto count = [&](std::string_view) {
    ++calls;
    return Error();
  };
  EXPECT_TRUE(chunkFile(defaultEnv(), dir / "empty", count).ok());
  EXPECT_EQ(calls, 0);

  Error missing = chunkFile(defaultEnv(), dir / "missing", count);
  EXPECT_TRUE(missing.is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.message(), "open " + (dir / "missing") + ": no such file or directory");

  dir.write("small", "abc");
  // Three bytes are below the minimum size, so they arrive as a single last chunk, and the
  // callback's error must come back with its message unaltered.
  Error stop = chunkFile(defaultEnv(), dir / "small", [](std::string_view) { return Error::make("disk full"); });
  EXPECT_EQ(stop.message(), "disk full");
}

TEST(Chunking, ManifestDescribesItAndOnlyAKnownSaneOneIsUsed) {
  const ChunkingInfo info = describeChunking();
  EXPECT_EQ(info.Algorithm, "norv-gear-cdc");
  EXPECT_EQ(info.GearTable, 1);
  const auto same = chunkLimitsOf(info);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->minSize, kReleaseChunkLimits.minSize);
  EXPECT_EQ(same->avgSize, kReleaseChunkLimits.avgSize);
  EXPECT_EQ(same->maxSize, kReleaseChunkLimits.maxSize);

  struct Case {
    const char* name;
    // Each edit starts from a valid description and spoils one aspect of it, so a refusal can be
    // put down to that aspect.
    std::function<void(ChunkingInfo&)> edit;
  } refused[] = {
      {"another algorithm", [](ChunkingInfo& k) { k.Algorithm = "fastcdc"; }},
      {"another gear table", [](ChunkingInfo& k) { k.GearTable = 2; }},
      {"no sizes", [](ChunkingInfo& k) { k.MinSize = k.AvgSize = k.MaxSize = 0; }},
      {"zero minimum", [](ChunkingInfo& k) { k.MinSize = 0; }},
      {"negative", [](ChunkingInfo& k) { k.MinSize = -1; }},
      {"min above avg", [](ChunkingInfo& k) { k.MinSize = k.AvgSize + 1; }},
      {"avg above max", [](ChunkingInfo& k) { k.AvgSize = k.MaxSize + 1; }},
      {"max above 64 MiB", [](ChunkingInfo& k) { k.MaxSize = (int64_t{64} << 20) + 1; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ChunkingInfo k = describeChunking();
    c.edit(k);
    EXPECT_FALSE(chunkLimitsOf(k).has_value());
  }
  ChunkingInfo largest = describeChunking();
  // The upper limit is inclusive: exactly 64 MiB passes, while one byte more is among the refused
  // cases above.
  largest.MaxSize = int64_t{64} << 20;
  EXPECT_TRUE(chunkLimitsOf(largest).has_value());
}

}  // namespace
}  // namespace norv

#include "release/chunking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

namespace norv {
namespace {

// The gear table must never change: chunk boundaries, and so the reuse of chunks between
// releases, depend on it. splitmix64 from a fixed seed gives well-spread values without a
// 2 KiB literal.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x4e4f52562d636463ULL;  // "NORV-cdc"
  for (auto& v : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();

// With `hash = (hash << 1) + gear[byte]` bit k depends only on the last k+1 bytes, so the masks
// test the top bits, which see the last 64 bytes. Normalised chunking (FastCDC level 2): two
// bits more than the average size calls for before it, two fewer after it, which keeps chunk
// sizes close to the average.
constexpr uint64_t topBits(int n) { return n == 0 ? 0 : ~uint64_t{0} << (64 - n); }

// Feeds p[*i] .. p[stop - 1] to the gear hash until the masked bits are zero; returns whether they
// were (a cut after the byte at *i - 1). *i ends where the search stopped.
bool findCut(const unsigned char* p, size_t* i, size_t stop, uint64_t mask, uint64_t* hash) {
  uint64_t h = *hash;
  size_t j = *i;
  bool found = false;
  for (; j < stop; ++j) {
    h = (h << 1) + kGear[p[j]];
    if ((h & mask) == 0) {
      ++j;
      found = true;
      break;
    }
  }
  *i = j;
  *hash = h;
  return found;
}

}  // namespace

ChunkingInfo describeChunking(const ChunkLimits& limits) {
  ChunkingInfo info;
  info.Algorithm = std::string(kChunkingAlgorithm);
  info.GearTable = kGearTableVersion;
  info.MinSize = static_cast<int64_t>(limits.minSize);
  info.AvgSize = static_cast<int64_t>(limits.avgSize);
  info.MaxSize = static_cast<int64_t>(limits.maxSize);
  return info;
}

std::optional<ChunkLimits> chunkLimitsOf(const ChunkingInfo& info) {
  if (info.Algorithm != kChunkingAlgorithm || info.GearTable != kGearTableVersion) return std::nullopt;
  if (info.MinSize <= 0 || info.MinSize > info.AvgSize || info.AvgSize > info.MaxSize ||
      info.MaxSize > kLargestChunkLimit) {
    return std::nullopt;
  }
  return ChunkLimits{static_cast<size_t>(info.MinSize), static_cast<size_t>(info.AvgSize),
                     static_cast<size_t>(info.MaxSize)};
}

size_t nextChunkLength(std::string_view data, const ChunkLimits& limits) {
  const size_t n = data.size();
  if (n == 0) return 0;
  if (n <= limits.minSize) return n;  // only the tail of a file is this short
  const int avgBits = std::bit_width(limits.avgSize) - 1;
  const uint64_t maskSmall = topBits(avgBits + 2);
  const uint64_t maskLarge = topBits(avgBits > 2 ? avgBits - 2 : 1);
  const size_t end = n < limits.maxSize ? n : limits.maxSize;
  const size_t normal = limits.avgSize < end ? limits.avgSize : end;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());

  // The hash is restarted at every chunk start and fed from the minimum size on (FastCDC's
  // cut-point skipping); the cut falls after the byte that makes the masked bits zero.
  uint64_t hash = 0;
  size_t i = limits.minSize;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[p[i]];
    if ((hash & maskSmall) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[p[i]];
    if ((hash & maskLarge) == 0) return i + 1;
  }
  return end;
}

StreamCutter::StreamCutter(const ChunkLimits& limits)
    : minSize_(limits.minSize), avgSize_(std::min(limits.avgSize, limits.maxSize)), maxSize_(limits.maxSize) {
  const int avgBits = std::bit_width(limits.avgSize) - 1;
  maskSmall_ = topBits(avgBits + 2);
  maskLarge_ = topBits(avgBits > 2 ? avgBits - 2 : 1);
}

// The same cut points as nextChunkLength: the hash restarts at each chunk start and is fed from
// the minimum size on, with the stricter mask before the average size.
void StreamCutter::feed(std::string_view bytes, std::vector<uint32_t>& lengths) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (pos_ < minSize_) {
      const size_t skip = std::min(minSize_ - pos_, n - i);
      pos_ += skip;
      i += skip;
      continue;
    }
    const bool early = pos_ < avgSize_;
    const size_t limit = early ? avgSize_ : maxSize_;
    const size_t from = i;
    const bool found = findCut(p, &i, i + std::min(limit - pos_, n - i), early ? maskSmall_ : maskLarge_, &hash_);
    pos_ += i - from;
    if (found || pos_ == maxSize_) {
      lengths.push_back(static_cast<uint32_t>(pos_));
      pos_ = 0;
      hash_ = 0;
    }
  }
}

void StreamCutter::finish(std::vector<uint32_t>& lengths) {
  if (pos_ > 0) lengths.push_back(static_cast<uint32_t>(pos_));
  pos_ = 0;
  hash_ = 0;
}

std::vector<size_t> chunkLengths(std::string_view data, const ChunkLimits& limits) {
  std::vector<size_t> out;
  while (!data.empty()) {
    const size_t len = nextChunkLength(data, limits);
    out.push_back(len);
    data.remove_prefix(len);
  }
  return out;
}

Error chunkFile(Env& env, const Path& path, const std::function<Error(std::string_view)>& onChunk,
                const std::function<void(size_t)>& onProgress, const ChunkLimits& limits) {
  auto file = env.open(path, OpenMode::kRead);
  if (!file.ok()) return file.error();
  // Keep at least one maximum chunk ahead of the cut search, refilling in large reads.
  const size_t capacity = 2 * limits.maxSize;
  std::unique_ptr<char[]> buf(new char[capacity]);
  size_t begin = 0;
  size_t filled = 0;
  bool eof = false;
  for (;;) {
    while (!eof && filled - begin < limits.maxSize) {
      if (begin > 0) {
        std::memmove(buf.get(), buf.get() + begin, filled - begin);
        filled -= begin;
        begin = 0;
      }
      auto n = (*file)->read({buf.get() + filled, capacity - filled});
      if (!n.ok()) return n.error();
      if (*n == 0) {
        eof = true;
      } else {
        filled += *n;
        if (onProgress) onProgress(*n);
      }
    }
    const std::string_view rest(buf.get() + begin, filled - begin);
    if (rest.empty()) break;
    const size_t len = nextChunkLength(rest, limits);
    if (Error err = onChunk(rest.substr(0, len))) return err;
    begin += len;
  }
  (void)(*file)->close();
  return {};
}

}  // namespace norv

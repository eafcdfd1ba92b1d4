/*
 * Computes SHA-256 for up to three independent streams on one thread by interleaving their rounds
 * through the x86 SHA instructions. The raw lanes keep a running state and an incomplete block per
 * stream: whole blocks go straight from the given bytes to the compression, and finishing pads
 * what is left. The file streamer reads one block per held file into that lane's buffer, hashes
 * them together and reports the files that ended or failed. The piece hasher feeds the same bytes
 * to two lanes, one running on and one restarted after each piece. A lane must be restarted after
 * its digest is taken, because padding is compressed into the same state.
 */
#include "common/sha256_lanes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/sha256.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define NORV_SHA_LANES 1
#endif

namespace norv {

namespace {

// Kept outside the platform check because restart() is compiled everywhere.
constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef NORV_SHA_LANES

// The 16-byte alignment is required: the rounds fetch four constants at a time with an aligned
// load.
alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Tests for the three instruction sets that compressInterleaved() is compiled for. A CPU that
// doesn't report one of the two queried leaves counts as lacking them.
bool cpuHasShaExtensions() {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// Runs `blocks` 64-byte blocks of each of W streams through SHA-256's compression, the rounds of
// the W streams interleaved. The SHA extensions keep a state as two registers, ABEF and CDGH, and
// do two rounds per instruction; each stream's four message registers are extended in place.
template <size_t W>
__attribute__((target("sha,ssse3,sse4.1"))) void compressInterleaved(uint32_t* const* states,
                                                                     const uint8_t* const* data, size_t blocks) {
  // SHA-256 reads its message words big-endian, so this mask reverses the bytes within each 32-bit
  // word: bytes 61 62 63 80 become the word 0x61626380.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[W];
  __m128i cdgh[W];
  const uint8_t* at[W];
#pragma GCC unroll 3
  for (size_t j = 0; j < W; ++j) {
    // The state is stored as a to h. From low to high, the shuffles give b,a,d,c and h,g,f,e; the
    // align and blend below then make f,e,b,a (ABEF) and h,g,d,c (CDGH), the order the round
    // instruction expects.
    const __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[j])), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[j] + 4)), 0x1B);
    abef[j] = _mm_alignr_epi8(abcd, efgh, 8);
    cdgh[j] = _mm_blend_epi16(efgh, abcd, 0xF0);
    at[j] = data[j];
  }
  for (size_t block = 0; block < blocks; ++block) {
    // The state before the block is added back after its 64 rounds, as SHA-256 requires.
    __m128i savedAbef[W];
    __m128i savedCdgh[W];
    __m128i msg[W][4];
#pragma GCC unroll 3
    for (size_t j = 0; j < W; ++j) {
      savedAbef[j] = abef[j];
      savedCdgh[j] = cdgh[j];
#pragma GCC unroll 4
      for (size_t i = 0; i < 4; ++i) {
        msg[j][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at[j] + 16 * i)), byteSwap);
      }
    }
#pragma GCC unroll 16
    for (size_t quad = 0; quad < 16; ++quad) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * quad));
      __m128i words[W];
#pragma GCC unroll 3
      // Each half of the four rounds runs for every stream before the next half starts, so
      // instructions that wait on each other are separated by the other streams' work. Merging the
      // two loops would lose that.
      for (size_t j = 0; j < W; ++j) {
        words[j] = _mm_add_epi32(msg[j][quad % 4], k);
        // The instruction returns the new ABEF, while the old ABEF serves as the new CDGH. Writing
        // the result into cdgh therefore swaps the roles of the two registers, and the second call
        // swaps them back.
        cdgh[j] = _mm_sha256rnds2_epu32(cdgh[j], abef[j], words[j]);
      }
#pragma GCC unroll 3
      for (size_t j = 0; j < W; ++j) {
        // The round instruction uses only the low two words, so 0x0E brings the upper two down for
        // the other two rounds.
        abef[j] = _mm_sha256rnds2_epu32(abef[j], cdgh[j], _mm_shuffle_epi32(words[j], 0x0E));
      }
      // The block supplies words 0 to 15 and twelve extensions add 16 to 63; the last four passes
      // need no new words.
      if (quad < 12) {
        // The words of four rounds ahead: W[t] from W[t-16], W[t-15], W[t-7] and W[t-2].
#pragma GCC unroll 3
        for (size_t j = 0; j < W; ++j) {
          __m128i next = _mm_sha256msg1_epu32(msg[j][quad % 4], msg[j][(quad + 1) % 4]);
          // The align picks W[t-7] onwards across two registers. With quad 0, t is 16, and words
          // 8-11 and 12-15 yield 9, 10, 11, 12.
          next = _mm_add_epi32(next, _mm_alignr_epi8(msg[j][(quad + 3) % 4], msg[j][(quad + 2) % 4], 4));
          msg[j][quad % 4] = _mm_sha256msg2_epu32(next, msg[j][(quad + 3) % 4]);
        }
      }
    }
#pragma GCC unroll 3
    for (size_t j = 0; j < W; ++j) {
      abef[j] = _mm_add_epi32(abef[j], savedAbef[j]);
      cdgh[j] = _mm_add_epi32(cdgh[j], savedCdgh[j]);
      at[j] += 64;
    }
  }
#pragma GCC unroll 3
  for (size_t j = 0; j < W; ++j) {
    // Undoes the packing at the top: the shuffles give a,b,e,f and g,h,c,d, from which the blend
    // takes a,b,c,d and the align e,f,g,h.
    const __m128i feba = _mm_shuffle_epi32(abef[j], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[j], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

// Turns the run-time stream count into a template argument. Zero streams abort too, so update()
// returns before calling it with none.
void compress(size_t streams, uint32_t* const* states, const uint8_t* const* data, size_t blocks) {
  switch (streams) {
    case 1: return compressInterleaved<1>(states, data, blocks);
    case 2: return compressInterleaved<2>(states, data, blocks);
    case 3: return compressInterleaved<3>(states, data, blocks);
    default: std::abort();
  }
}

#else

bool cpuHasShaExtensions() { return false; }

// Never reached: available() is false without the SHA extensions.
void compress(size_t, uint32_t* const*, const uint8_t* const*, size_t) { std::abort(); }

#endif

static_assert(Sha256Lanes::kLanes == 3, "compress() dispatches up to three streams");

// Whether the lanes give OpenSSL's digests, with three, two and one stream going through at once
// and a few lengths around the padding's boundaries.
bool lanesAgreeWithOpenSsl() {
  std::string input(320, '\0');
  // The multiplier is odd, so the byte values repeat only after 256 positions and a misplaced
  // block changes the digest.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 167 + 13);
  const std::string_view all(input);
  Sha256Lanes lanes;
  // 2 blocks of all three lanes, 1 of the last two, 1 of the last alone; then the tails.
  lanes.update({all.substr(0, 128), all.substr(0, 192), all.substr(0, 256)});
  lanes.update({std::string_view(), all.substr(192, 7), all.substr(256, 49)});
  const size_t lengths[Sha256Lanes::kLanes] = {128, 199, 305};
  for (size_t lane = 0; lane < Sha256Lanes::kLanes; ++lane) {
    if (digestText(lanes.finish(lane)) != sha256Hex(all.substr(0, lengths[lane]))) return false;
  }
  // finish() has padded these states, so they start over. The empty stream and the 56-byte one
  // cover padding with no data and padding that spills into a second block.
  lanes.restart(0);
  lanes.restart(1);
  lanes.update({std::string_view(), all.substr(0, 56), std::string_view()});
  return digestText(lanes.finish(0)) == sha256Hex("") && digestText(lanes.finish(1)) == sha256Hex(all.substr(0, 56));
}

}  // namespace

bool Sha256Lanes::available() {
  // The CPU test must come first: the comparison executes SHA instructions. It builds its lanes
  // directly, as calling available() from there would re-enter this initialisation.
  static const bool usable = cpuHasShaExtensions() && lanesAgreeWithOpenSsl();
  return usable;
}

Sha256Lanes::Sha256Lanes() {
  for (size_t lane = 0; lane < kLanes; ++lane) restart(lane);
}

void Sha256Lanes::restart(size_t lane) {
  Lane& l = lanes_[lane];
  l.state = kInitialState;
  l.length = 0;
  // The old pending bytes may stay, since only the first pendingLength of them are ever used.
  l.pendingLength = 0;
}

void Sha256Lanes::update(const std::array<std::string_view, kLanes>& bytes) {
  std::array<const uint8_t*, kLanes> at{};
  std::array<size_t, kLanes> blocks{};
  for (size_t lane = 0; lane < kLanes; ++lane) {
    Lane& l = lanes_[lane];
    const auto* p = reinterpret_cast<const uint8_t*>(bytes[lane].data());
    size_t n = bytes[lane].size();
    l.length += n;
    if (l.pendingLength > 0 && n > 0) {
      // Tops up the earlier incomplete block first, to keep the stream in order. With 10 bytes
      // pending and 100 arriving, 54 complete the block and the other 46 become the new pending
      // bytes.
      const size_t take = std::min(n, l.pending.size() - l.pendingLength);
      std::memcpy(l.pending.data() + l.pendingLength, p, take);
      l.pendingLength += take;
      p += take;
      n -= take;
      if (l.pendingLength == l.pending.size()) {
        uint32_t* state = l.state.data();
        const uint8_t* block = l.pending.data();
        compress(1, &state, &block, 1);
        l.pendingLength = 0;
      }
    }
    at[lane] = p;
    blocks[lane] = n / 64;
    const size_t rest = n % 64;
    // When the new bytes were all absorbed by a block that is still incomplete, rest is 0, and
    // pendingLength must keep its value.
    if (rest > 0) {
      // Here pendingLength is 0: the pending block was either empty or filled and hashed.
      std::memcpy(l.pending.data(), p + 64 * blocks[lane], rest);
      l.pendingLength = rest;
    }
  }
  // The lanes that still have whole blocks go through together, as many blocks as the shortest.
  for (;;) {
    uint32_t* states[kLanes];
    const uint8_t* data[kLanes];
    size_t streams = 0;
    // Each pass uses up at least the shortest lane, so three passes suffice. Block counts of 2, 3
    // and 4 go through as 2 blocks of three streams, 1 of two and 1 of one.
    size_t common = SIZE_MAX;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      if (blocks[lane] == 0) continue;
      states[streams] = lanes_[lane].state.data();
      data[streams] = at[lane];
      ++streams;
      common = std::min(common, blocks[lane]);
    }
    if (streams == 0) return;
    compress(streams, states, data, common);
    for (size_t lane = 0; lane < kLanes; ++lane) {
      if (blocks[lane] == 0) continue;
      at[lane] += 64 * common;
      blocks[lane] -= common;
    }
  }
}

Digest Sha256Lanes::finish(size_t lane) {
  Lane& l = lanes_[lane];
  // The padding: a one bit, zeros up to 8 bytes before a block's end, the length in bits.
  uint8_t tail[128] = {};
  std::memcpy(tail, l.pending.data(), l.pendingLength);
  tail[l.pendingLength] = 0x80;
  // The marker and the length take 9 bytes: 55 pending bytes still fit in one block, 56 need two.
  const size_t tailBlocks = l.pendingLength + 1 + 8 <= 64 ? 1 : 2;
  const uint64_t bits = l.length * 8;
  // Writes the bit count big-endian, from the last byte backwards; a 3-byte stream ends in 0x18.
  for (size_t i = 0; i < 8; ++i) tail[64 * tailBlocks - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  uint32_t* state = l.state.data();
  const uint8_t* block = tail;
  compress(1, &state, &block, tailBlocks);
  Digest digest{};
  for (size_t i = 0; i < 8; ++i) {
    for (size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<uint8_t>(l.state[i] >> (24 - 8 * b));
  }
  return digest;
}

// A file that a lane streams.
struct FileLanes::Held {
  std::unique_ptr<File> file;
  std::optional<uint64_t> size;  // as the open file gave it, when it could
  uint64_t read = 0;
  BlockObserver* observer = nullptr;  // when it wants the file
};

FileLanes::FileLanes() = default;
FileLanes::~FileLanes() = default;

// The lane must be free, since held_ goes up with each success. Nothing in the lane changes until
// the file is open.
Error FileLanes::open(Env& env, size_t lane, const Path& path, BlockObserver* observer) {
  auto file = env.open(path, OpenMode::kRead);
  if (!file.ok()) return file.error();
  auto held = std::make_unique<Held>();
  held->file = std::move(*file);
  // A file whose size can't be had is still hashed, but its observer is neither asked nor shown
  // any bytes.
  if (auto size = held->file->size(); size.ok()) held->size = *size;
  if (observer != nullptr && held->size && observer->wants(*held->size)) held->observer = observer;
  if (!buffers_[lane]) buffers_[lane].reset(new char[kHashBufferSize]);
  lanes_.restart(lane);
  files_[lane] = std::move(held);
  ++held_;
  return {};
}

void FileLanes::step(std::atomic<uint64_t>* hashedBytes,
                     const std::function<void(size_t lane, const Result<Digest>&)>& done) {
  std::array<std::string_view, kLanes> blocks{};
  std::array<bool, kLanes> ended{};
  std::array<std::optional<Error>, kLanes> failed;
  uint64_t hashed = 0;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    Held* f = files_[lane].get();
    if (f == nullptr) continue;
    auto n = f->file->read({buffers_[lane].get(), kHashBufferSize});
    if (!n.ok()) {
      // The lane's view stays empty, so the other lanes go on unaffected.
      failed[lane] = n.error();
      continue;
    }
    f->read += *n;
    blocks[lane] = {buffers_[lane].get(), *n};
    hashed += *n;
    if (f->observer != nullptr && *n > 0) f->observer->block(blocks[lane]);
    ended[lane] = *n == 0 || readReachedSize(*n, kHashBufferSize, f->read, f->size);
  }
  // Runs before any finish(), because the read that ends a file may also have brought bytes. It
  // also keeps no view of the buffers, which the next step overwrites.
  lanes_.update(blocks);
  if (hashedBytes != nullptr) hashedBytes->fetch_add(hashed, std::memory_order_relaxed);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    if (!failed[lane] && !ended[lane]) continue;
    // The lane is released before `done` runs, so the callback finds it free. The file object
    // itself lives until the callback has returned.
    std::unique_ptr<Held> f = std::move(files_[lane]);
    --held_;
    if (failed[lane]) {
      done(lane, *failed[lane]);
    } else {
      (void)f->file->close();
      done(lane, lanes_.finish(lane));
    }
  }
}

// Exactly one of the two members is set, and the other methods choose their path by testing
// lanes_.
Sha256OfPieces::Sha256OfPieces() {
  if (Sha256Lanes::available()) {
    lanes_.emplace();
  } else {
    whole_.emplace();
  }
}

Digest Sha256OfPieces::piece(std::string_view bytes) {
  if (!lanes_) {
    whole_->update(bytes);
    Sha256 alone;
    alone.update(bytes);
    return alone.finish();
  }
  // The two lanes can sit at different block offsets: after a 1-byte piece, a 63-byte piece
  // completes a block in lane 0 but stays pending in lane 1.
  lanes_->update({bytes, bytes, std::string_view()});
  const Digest digest = lanes_->finish(1);
  lanes_->restart(1);
  return digest;
}

Digest Sha256OfPieces::finish() { return lanes_ ? lanes_->finish(0) : whole_->finish(); }

}  // namespace norv

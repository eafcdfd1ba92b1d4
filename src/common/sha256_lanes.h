// SHA-256 of a few independent streams at once, on one core.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/digest_text.h"
#include "common/sha256.h"

namespace norv {

// Hashes up to kLanes independent streams together on the calling thread. With the CPU's SHA
// extensions each round of a stream waits for the result of the round before it, so one stream
// leaves the unit idle most of the time; the rounds of three streams interleaved keep it busy and
// hash about 1.5 times as many bytes per second as one stream (OpenSSL's speed for one stream).
// Whole blocks of the lanes that get bytes in one update() go through together; what one lane has
// more than the others goes through alone.
//
// Only where available() says so (x86-64 with the SHA extensions, and a known answer checked
// once); elsewhere Sha256 hashes one stream at a time. Not thread-safe; one per thread.
class Sha256Lanes {
 public:
  static constexpr size_t kLanes = 3;

  // Whether this CPU hashes lanes: it has the SHA extensions, and the lanes gave OpenSSL's
  // digests for a few known inputs (checked once per process).
  static bool available();

  Sha256Lanes();

  // Starts lane `lane` over, with no bytes.
  void restart(size_t lane);
  // Adds `bytes[i]` to lane i, for every lane (an empty view adds nothing).
  void update(const std::array<std::string_view, kLanes>& bytes);
  // The digest of the bytes added to lane `lane` since its restart; restart it before adding
  // more.
  Digest finish(size_t lane);

 private:
  struct Lane {
    std::array<uint32_t, 8> state{};
    uint64_t length = 0;                // bytes added since the restart
    std::array<uint8_t, 64> pending{};  // the last, incomplete block
    size_t pendingLength = 0;
  };
  std::array<Lane, kLanes> lanes_;
};

// The SHA-256 of a stream and of each piece that it is cut into, made in one pass over the bytes:
// a file and its chunks. Where lanes are available, each piece goes through beside the whole (two
// streams at once: about 1.5 times the bytes per second of hashing them one after the other);
// elsewhere two OpenSSL hashes take the bytes in turn. Not thread-safe; one per stream.
class Sha256OfPieces {
 public:
  Sha256OfPieces();

  // Adds `bytes` to the whole and returns the digest of `bytes` alone.
  Digest piece(std::string_view bytes);
  // The digest of all the pieces together; call once, after the last piece.
  Digest finish();

 private:
  std::optional<Sha256Lanes> lanes_;  // lane 0 the whole, lane 1 the piece
  std::optional<Sha256> whole_;       // without lanes
};

}  // namespace norv

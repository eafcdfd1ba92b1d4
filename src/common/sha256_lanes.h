// SHA-256 of a few independent streams at once, on one core.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/digest_text.h"
#include "common/env.h"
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

// Streams up to kLanes files through SHA-256 together on the calling thread, one in each lane of
// a Sha256Lanes, a block of each at a time (kHashBufferSize), as FileHasher streams one. The
// caller opens a file in a free lane whenever it has one and steps until no lane holds a file;
// each file's outcome comes from the step that read its end (its digest) or failed to read it
// (the error), and the lane is free again. Memory: one buffer per lane. Only where
// Sha256Lanes::available(); one thread.
class FileLanes {
 public:
  static constexpr size_t kLanes = Sha256Lanes::kLanes;

  FileLanes();
  ~FileLanes();
  FileLanes(const FileLanes&) = delete;
  FileLanes& operator=(const FileLanes&) = delete;

  bool holds(size_t lane) const { return files_[lane] != nullptr; }
  // The lanes that hold a file.
  size_t held() const { return held_; }

  // Opens the file at `path` in the free lane `lane`. `observer`, when set, is asked with the
  // file's size whether it wants the file, and then sees each of its blocks in order. Errors come
  // from opening (kind kNotFound when the file is missing); the lane stays free.
  Error open(Env& env, size_t lane, const Path& path, BlockObserver* observer = nullptr);
  // Reads the next block of every file held and hashes them together, adding them to
  // `*hashedBytes` when it is set. Calls `done` for each file whose end it read (with the file's
  // digest) or whose read failed (with the error), once that lane is free again.
  void step(std::atomic<uint64_t>* hashedBytes, const std::function<void(size_t lane, const Result<Digest>&)>& done);

 private:
  struct Held;
  Sha256Lanes lanes_;
  std::array<std::unique_ptr<Held>, kLanes> files_;
  std::array<std::unique_ptr<char[]>, kLanes> buffers_;
  size_t held_ = 0;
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

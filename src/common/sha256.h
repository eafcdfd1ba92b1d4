// Streaming SHA-256 and digest text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/digest_text.h"
#include "common/env.h"

namespace norv {

// Incremental SHA-256 (OpenSSL EVP). Not thread-safe; one per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything passed to update(); the hasher must not be used afterwards.
  Digest finish();
  // finish() as digest text.
  std::string finishHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The digest text of `data`.
std::string sha256Hex(std::string_view data);

// Size of the reads that stream a file through a hash on the calling thread: small enough that
// the hash finds each block still in the core's own cache. With 1 MiB reads, checking 1.2 GB on
// two cores took about a tenth more CPU.
inline constexpr size_t kHashBufferSize = size_t{64} << 10;
// A file of kReadAheadMinBytes or more may be read ahead on a second thread (FileHasher), in
// blocks of kReadAheadBlockSize: the blocks go from one core to another, where fewer hand-overs
// pay more than a block that stays in one core's cache.
inline constexpr size_t kReadAheadBlockSize = size_t{1} << 20;
inline constexpr uint64_t kReadAheadMinBytes = 4 * kReadAheadBlockSize;

// Sees the bytes of a file while a FileHasher hashes it, so that one read serves two purposes.
class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  // Called once the file is open, with its size: whether to see its bytes at all.
  virtual bool wants(uint64_t fileSize) = 0;
  // Each block read, in order, on the thread that read it (for a large file not the caller's).
  virtual void block(std::string_view bytes) = 0;
};

// Whether a large file may be read ahead on a second thread.
enum class ReadAhead {
  kWhenLarge,  // a file of kReadAheadMinBytes or more
  kNever,      // every core is busy already: a reader would only add hand-overs between cores
};

// Streams files through SHA-256 one after another, keeping its buffers from one file to the
// next, so that their pages stay mapped. A file of kReadAheadMinBytes or more may be read ahead
// on a second thread (3 blocks in flight, reads strictly in order, the file used by one thread at
// a time) while the calling thread hashes, so reading and hashing overlap; other files, and any
// file when no thread can be started, are read on the calling thread. Memory: one buffer, plus
// three blocks once a large file has been read ahead. One thread at a time; use one hasher per thread.
class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The digest of the file at `path`. `sizeHint` (the size the file is expected to have) and
  // `readAhead` only choose how to read it. Each block hashed is added to `*hashedBytes` when it
  // is set, and shown to `observer` when it wants the file. Errors come from opening (kind
  // kNotFound when the file is missing) or reading.
  Result<Digest> hash(Env& env, const Path& path, uint64_t sizeHint, std::atomic<uint64_t>* hashedBytes = nullptr,
                      BlockObserver* observer = nullptr, ReadAhead readAhead = ReadAhead::kWhenLarge);

 private:
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> readAhead_;
};

// The digest text of the file at `path` (a FileHasher for one file, its size asked of the
// host). Safe to call from several threads at once, one file each.
Result<std::string> fileSha256Hex(Env& env, const Path& path);

}  // namespace norv

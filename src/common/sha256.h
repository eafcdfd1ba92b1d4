// Streaming SHA-256 and digest text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/env.h"

namespace norv {

using Digest = std::array<uint8_t, 32>;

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

// 64 lowercase hexadecimal characters.
std::string digestText(const Digest& digest);

// The digest text of `data`.
std::string sha256Hex(std::string_view data);

// Size of the read buffer used when streaming files through a hash.
inline constexpr size_t kHashBufferSize = 1 << 20;

// Streams the file at `path` through SHA-256 and returns its digest text. Errors come from
// opening (kind kNotFound when the file is missing) or reading. A file of 4 buffers or more is
// read ahead on a second thread (3 buffers in flight, reads strictly in order, the file used by
// one thread at a time) while the calling thread hashes, so reading and hashing overlap; smaller
// files, and any file when no thread can be started, are read on the calling thread. The
// read-ahead buffers of the last such file stay allocated for the next one. Safe to call from
// several threads at once, one file each.
Result<std::string> fileSha256Hex(Env& env, const Path& path);

}  // namespace norv

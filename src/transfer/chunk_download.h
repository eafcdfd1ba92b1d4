// Downloading one chunk into the chunk cache.
#pragma once

#include <cstdint>
#include <string>

#include "common/env.h"
#include "transfer/http_client.h"

namespace norv {

// Where chunks come from and go to.
struct ChunkSource {
  Env* env;             // nullptr: defaultEnv()
  HttpClient* http;     // nullptr: httpClient()
  std::string baseURL;  // release server root; chunks are at <baseURL>/chunks/<first two>/<hash>
  Path cacheDir;        // the chunk cache
};

// Makes the chunk `hash` present at its cache path and returns that path. Something already at
// the path only gets its times refreshed. Otherwise up to three attempts (pauses 400 ms and
// 1.6 s, only after time-outs and HTTP/2 INTERNAL_ERROR stream errors) stream the body into a new
// "<path>.<token>.part" (createTempBeside) and SHA-256 together, check the digest ("chunk hash
// mismatch") and publish that same file with retryRename. A 200 answer longer than `maxBytes`, or
// whose head announces that, ends at once with "chunk hash mismatch" too (not retried); any other
// status fails with "GET <url>: <status text>" whatever its length. Errors come back
// unchanged; a failed attempt leaves no temporary file behind. Pauses go through Env::sleepFor.
// Safe from several threads and processes at once, even for the same digest.
Result<Path> downloadChunkToCache(const ChunkSource& source, const std::string& hash, uint64_t maxBytes);

// Classifiers of an attempt's error; false for no error. isTimeoutErr: kind kTimeout anywhere in
// the cause chain, or the lower-cased message contains "context deadline exceeded" or "timeout".
// isHTTP2InternalErr: the lower-cased message contains both "internal_error" and "stream".
bool isTimeoutErr(const Error& err);
bool isHTTP2InternalErr(const Error& err);

}  // namespace norv

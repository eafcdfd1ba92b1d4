// Downloading one chunk into the chunk cache.
#pragma once

#include <string>

#include "common/env.h"
#include "transfer/http_client.h"

namespace norv {

struct ChunkSource {
  Env* env;
  HttpClient* http;
  std::string baseURL;  // release server root
  Path cacheDir;        // the chunk cache
};

// Makes the chunk `hash` present at its cache path and returns that path. Something already at
// the path only gets its times refreshed. Otherwise up to three attempts (pauses 400 ms and
// 1.6 s, only after time-outs and HTTP/2 INTERNAL_ERROR stream errors) stream the body into
// "<path>.part" and SHA-256 together, check the digest ("chunk hash mismatch") and publish it with
// retryRename. Errors come back unchanged. Safe from several threads for different digests.
Result<Path> downloadChunkToCache(const ChunkSource& source, const std::string& hash);

// Classifiers of an attempt's error.
bool isTimeoutErr(const Error& err);
bool isHTTP2InternalErr(const Error& err);

}  // namespace norv

// Publishing a release folder to S3-compatible object storage, in an order that never lets a
// player reading the bucket see a name before the object behind it is there.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/env.h"
#include "publish/s3.h"

namespace norv::publish {

struct PushOptions {
  Path releaseDir;            // a folder that `release` wrote
  S3Location to;              // bucket and prefix
  unsigned connections = 4;   // uploads at once
};

struct PushSummary {
  std::string latest;          // the release the index names
  size_t uploaded = 0;         // objects written
  uint64_t bytesUploaded = 0;
  size_t skipped = 0;          // objects the bucket held already
  uint64_t bytesSkipped = 0;
};

// Bytes of the objects to upload (set once the bucket has been listed) and bytes done so far; may
// be read from another thread while pushRelease runs.
struct PushProgress {
  std::atomic<uint64_t> totalBytes{0};
  std::atomic<uint64_t> doneBytes{0};
};

// Uploads the release folder `options.releaseDir` to `bucket`:
//   1. every chunk that a manifest of the folder names (each release the index lists and the
//      fallback manifest.json), skipping those the bucket lists already at their size, on
//      `options.connections` connections, with "Cache-Control: public, max-age=31536000,
//      immutable" and "Content-Type: application/octet-stream";
//   2. each release's manifest and signature, which never change: written only where no object of
//      the name exists (If-None-Match: *); an existing one with the same content is fine, one with
//      other content fails as "<s3 name>: exists in the bucket with other content; not replaced".
//      With them, the fallback pair manifest.json and manifest.sig, replaced, with
//      "Cache-Control: public, max-age=30";
//   3. index.json last, replaced, with "Cache-Control: public, max-age=30".
// The objects of a step go up in parallel; a step starts only when every object of the one before
// is confirmed, and the first failure ends the push before anything later is written: a push that
// is stopped at any point and run again completes, and the index never names an object that is not
// there. Before anything is
// sent, the folder is checked to hold every object that will be named (its index, manifests,
// signatures and chunks at their listed sizes). Call from one thread; it starts its own.
Result<PushSummary> pushRelease(Env& env, const PushOptions& options, const S3Bucket& bucket,
                                PushProgress* progress = nullptr);

}  // namespace norv::publish

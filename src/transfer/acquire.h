// Fetching the current release's manifest and signature, with the fallback pair.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "transfer/http_client.h"

namespace norv {

// The most bytes, after decoding, that each 200 answer may have; a longer one ends its request
// with bodyLimitError (an answer of any other status fails with its status, whatever its length). An index lists about a hundred bytes per release, a signature file holds 88
// characters, and a manifest takes a few hundred bytes per file: a few hundred MiB for a release
// of a million files.
inline constexpr uint64_t kIndexMaxBytes = uint64_t{4} << 20;
inline constexpr uint64_t kSignatureMaxBytes = uint64_t{64} << 10;
inline constexpr uint64_t kManifestMaxBytes = uint64_t{1} << 30;

struct FetchedManifest {
  std::string manifestBytes;  // the manifest exactly as the body delivered it
  std::string sigB64;         // the signature file's text, unchanged
  std::string manifestName;   // "manifest-<latest>.json" or "manifest.json"
};

// Reads `base`/index.json and fetches the manifest and signature it names; when the index cannot
// be fetched or read, or names no version, fetches `base`/manifest.json and manifest.sig instead.
// The index first; then the manifest and its signature together (both requests leave at once,
// the signature's on a thread of its own), each request at most once, each within its limit above
// (an index over its limit counts as an index that cannot be fetched). Errors, as if the requests
// had been made one after the other: the failing GET's own error (the manifest's when both of the
// pair fail), or "get index.json failed: <index error>; fallback manifest.json failed: <error>"
// when both the index and the fallback manifest failed. Main thread only.
Result<FetchedManifest> fetchVersionedManifest(HttpClient& client, std::string_view base);

}  // namespace norv

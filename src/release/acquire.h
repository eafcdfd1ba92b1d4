// Fetching the current release's manifest and signature, with the fallback pair.
#pragma once

#include <string>

#include "common/error.h"
#include "transfer/http_client.h"

namespace norv {

struct FetchedManifest {
  std::string manifestBytes;  // the manifest exactly as the body delivered it
  std::string sigB64;         // the signature file's text, unchanged
  std::string manifestName;   // "manifest-<latest>.json" or "manifest.json"
};

// Reads `base`/index.json and fetches the manifest and signature it names; when the index cannot
// be fetched or read, or names no version, fetches `base`/manifest.json and manifest.sig instead.
// One request at a time, each at most once. Errors: the failing GET's own error, or
// "get index.json failed: <index error>; fallback manifest.json failed: <error>" when both the
// index and the fallback manifest failed. Main thread only.
Result<FetchedManifest> fetchVersionedManifest(HttpClient& client, std::string_view base);

}  // namespace norv

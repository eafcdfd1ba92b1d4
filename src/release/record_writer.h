// Writing the release index and manifests. The output is a pure function of the records, so the
// same release gives the same bytes (and so the same signature) every time.
#pragma once

#include <string>

#include "release/records.h"

namespace norv {

// The manifest as JSON: keys in the order app_id, version, created_at, files, self, chunking; each
// file as path, size, sha256, chunks (sha256, size), mode; chunking as algorithm, gear_table,
// min_size, avg_size, max_size. Each top-level key starts a line indented by two spaces, and each
// file is one line of its own indented by four, with no spaces inside it; "self" and "chunking"
// are written the same way, on their key's line. Every player fetches, verifies and reads the
// whole manifest on every run: this takes about 30 % fewer bytes than indenting every level, and
// a line diff of two manifests still shows which files changed. UTF-8 is kept as it is, with one
// line feed at the end. "mode" is left out when empty, "self" and "chunking" when absent. Text
// must be valid UTF-8 (game paths are checked before they get here).
std::string manifestJson(const Manifest& manifest);

// The index as JSON: latest, then releases (version, manifest, created_at), with two-space
// indentation at every level and one line feed at the end.
std::string indexJson(const IndexFile& index);

}  // namespace norv

// The release index and manifest records, and reading them from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace norv {

struct ReleaseItem {
  std::string Version;    // "version"
  std::string Manifest;   // "manifest"
  std::string CreatedAt;  // "created_at"
};

struct IndexFile {
  std::string Latest;                 // "latest"
  std::vector<ReleaseItem> Releases;  // "releases"
};

struct Chunk {
  std::string SHA256;  // "sha256"
  int64_t Size = 0;    // "size"
};

struct FileEntry {
  std::string Path;           // "path"
  int64_t Size = 0;           // "size"
  std::string SHA256;         // "sha256"
  std::vector<Chunk> Chunks;  // "chunks"
  std::string Mode;           // "mode"
};

struct SelfInfo {
  std::string Version;  // "version"
  std::string Path;     // "path"
  std::string SHA256;   // "sha256"
  int64_t Size = 0;     // "size"
};

struct Manifest {
  std::string AppID;                 // "app_id"
  std::string Version;               // "version"
  std::string CreatedAt;             // "created_at"
  std::vector<FileEntry> Files;      // "files"
  std::optional<SelfInfo> Self;      // "self"
};

// Read `json` by the release reading rules: one JSON value with optional white space around it
// (no byte-order mark, no trailing text); keys matched to fields ignoring letter case, an exact
// match preferred; unknown keys ignored at every level; a missing or null key leaves the field
// empty; a value of the wrong kind (including a number with a fraction or exponent, or out of
// the signed 64-bit range, for an integer) fails the whole read. The error's message is the JSON
// reader's description of the first problem.
Result<IndexFile> parseIndex(std::string_view json);
Result<Manifest> parseManifest(std::string_view json);

// The URL of the chunk `hash`: `base` without trailing '/' + "/chunks/" + first two characters
// of `hash` + "/" + `hash`. `hash` must have at least two characters.
std::string chunkURL(std::string_view base, std::string_view hash);

}  // namespace norv

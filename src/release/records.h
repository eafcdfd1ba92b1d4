// The release index and manifest records, and reading them from JSON.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest_text.h"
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
  DigestText SHA256;  // "sha256"
  int64_t Size = 0;   // "size"
};

struct FileEntry {
  std::string Path;           // "path"
  int64_t Size = 0;           // "size"
  DigestText SHA256;          // "sha256"
  std::vector<Chunk> Chunks;  // "chunks"
  std::string Mode;           // "mode"
};

struct SelfInfo {
  std::string Version;  // "version"
  std::string Path;     // "path"
  std::string SHA256;   // "sha256"
  int64_t Size = 0;     // "size"
};

// How the publisher cut the files into chunks, so that an updater can cut a player's old files the
// same way and find chunks of the release in them.
struct ChunkingInfo {
  std::string Algorithm;  // "algorithm"
  int64_t GearTable = 0;  // "gear_table": the version of the algorithm's table
  int64_t MinSize = 0;    // "min_size"
  int64_t AvgSize = 0;    // "avg_size"
  int64_t MaxSize = 0;    // "max_size"
};

struct Manifest {
  std::string AppID;                     // "app_id"
  std::string Version;                   // "version"
  std::string CreatedAt;                 // "created_at"
  std::deque<FileEntry> Files;           // "files" (a deque: no copy of the whole list as it grows)
  std::optional<SelfInfo> Self;          // "self"
  std::optional<ChunkingInfo> Chunking;  // "chunking"
};

// Read `json` by the release reading rules:
// - one JSON value with optional white space around it; a leading byte-order mark, trailing
//   text, or nesting deeper than 10000 levels fails;
// - keys are matched to fields ignoring letter case under simple case folding (so "SHA256" and
//   "\u017fha256" fill `SHA256`), an exact match preferred; unknown keys are ignored at every
//   level, whatever their values hold;
// - a missing key leaves the field as it is; null leaves text and integers as they are, empties a
//   list and makes `Self` (or `Chunking`) absent; a document that is only null reads as an empty
//   record;
// - a key given twice is read again over the value already there: text and integers are
//   replaced, a second "self" object is applied over the first, and element i of a second list
//   is read over element i of the first, the list taking the second list's length;
// - a value of the wrong kind (text where an integer or a list belongs, an object where text
//   belongs, an integer with a fraction or an exponent or outside the signed 64-bit range, ...)
//   fails the whole read;
// - text is taken with its escapes decoded and nothing else done to it, except that bytes that
//   are not valid UTF-8 and escapes of unpaired surrogates each become U+FFFD.
// On failure the message describes the first problem: the JSON library's syntax error when the
// document is not well-formed, else e.g. `cannot read string "12" as integer for field
// "files[0].size"`. A failed read yields no record. Pure; any thread.
Result<IndexFile> parseIndex(std::string_view json);
Result<Manifest> parseManifest(std::string_view json);
// parseManifest of `json`, giving the memory of what it has read back to the system as it goes
// (releaseConsumedPages): the bytes and the records never take their full room at once. `json`
// is emptied.
Result<Manifest> parseManifestConsuming(std::string&& json);

}  // namespace norv

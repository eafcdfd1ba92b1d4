// Checks on the names a manifest gives, before they become file-system paths.
#pragma once

#include <string_view>

#include "common/error.h"

namespace norv {

// True for a manifest path that stays inside the folder it is joined to and names a file: not
// empty, not absolute (no leading '/' or '\\'), no ':' (drive letters, alternate streams) or NUL,
// no ".." element, and a last element that is neither empty nor ".". Both '/' and '\\' separate.
bool isSafeManifestPath(std::string_view path);

// True for a chunk digest that can name a cache file: at least two characters, ASCII letters and
// digits only. (Upper-case digests pass here; they never match a computed digest later.)
bool isChunkDigestText(std::string_view digest);

// `unsafe file path in manifest: "<path>"` unless isSafeManifestPath(path).
Error checkManifestPath(std::string_view path);
// `bad chunk digest in manifest: "<digest>"` unless isChunkDigestText(digest).
Error checkChunkDigest(std::string_view digest);

}  // namespace norv

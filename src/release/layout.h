// Where the objects of a release lie below its root, and which listed entries the updater leaves
// alone. The publisher writes and checks releases by these rules and the updater reads them by
// the same ones, so each is written here once.
#pragma once

#include <string>
#include <string_view>

#include "common/env.h"
#include "common/path.h"

namespace norv {

// The files at a release's root: the index, and the copy of the latest manifest and its
// signature that clients without an index read.
inline constexpr char kIndexFileName[] = "index.json";
inline constexpr char kFallbackManifestName[] = "manifest.json";
inline constexpr char kFallbackSignatureName[] = "manifest.sig";
// The folder below the root that holds the chunks.
inline constexpr char kChunksFolderName[] = "chunks";

// The names of release `version`'s manifest and signature beside the index:
// "manifest-<version>.json" and "manifest-<version>.sig".
std::string manifestFileName(std::string_view version);
std::string signatureFileName(std::string_view version);

// Where the chunk `hash` lies below the chunks folder: its first two characters + "/" + `hash`,
// verbatim. `hash` must have at least two characters.
std::string chunkShardPath(std::string_view hash);

// Where the chunk `hash` lies below a release's root: "chunks/" + chunkShardPath(hash).
std::string chunkRelativePath(std::string_view hash);

// The URL of the chunk `hash`: `base` without trailing '/' + "/" + chunkRelativePath(hash).
std::string chunkURL(std::string_view base, std::string_view hash);

// The file of the chunk `hash` in a folder laid out as a release's chunks folder (the release's
// own, or the updater's cache): `folder`/<first two characters>/`hash`; an empty path when
// `hash` has fewer than two characters.
Path chunkFilePath(const Path& folder, std::string_view hash);

// True when the manifest paths `a` and `b` name the same file: both with every '\' turned into
// '/', then compared under simple case folding. Nothing else is normalised.
bool samePath(std::string_view a, std::string_view b);

// True when the manifest path `p` is the folder "_self" or lies inside it: `p` without white
// space at either end and with every '\' turned into '/', lower-cased, equals "_self" or begins
// with "_self/". An empty path gives false.
bool isUnderSelfDir(std::string_view p);

// True for a listed file that the updater never updates: one in the "_self" folder, or the one
// that the manifest's self record names (`selfPath`, empty for none).
bool updaterSkips(std::string_view path, std::string_view selfPath);

}  // namespace norv

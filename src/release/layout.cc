/*
 * Builds the names, relative paths and URLs of a release's objects by joining strings, without
 * touching the disk, and decides which listed paths the updater passes over by comparing them with
 * separators and letter case evened out.
 */
#include "release/layout.h"

#include <algorithm>

#include "common/unicode.h"

namespace norv {

namespace {

std::string slashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string manifestFileName(std::string_view version) { return "manifest-" + std::string(version) + ".json"; }
std::string signatureFileName(std::string_view version) { return "manifest-" + std::string(version) + ".sig"; }

// The length is not checked here: "a" would give "a/a".
std::string chunkShardPath(std::string_view hash) {
  std::string path(hash.substr(0, 2));
  path += '/';
  path += hash;
  return path;
}

std::string chunkRelativePath(std::string_view hash) {
  return std::string(kChunksFolderName) + "/" + chunkShardPath(hash);
}

std::string chunkURL(std::string_view base, std::string_view hash) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += chunkRelativePath(hash);
  return url;
}

Path chunkFilePath(const Path& folder, std::string_view hash) {
  if (hash.size() < 2) return {};
  return joinPath(joinPath(folder, hash.substr(0, 2)), hash);
}

bool samePath(std::string_view a, std::string_view b) { return simpleFold(slashed(a)) == simpleFold(slashed(b)); }

bool isUnderSelfDir(std::string_view p) {
  const std::string path = toLower(slashed(trimSpace(p)));
  if (path.empty()) return false;
  // The slash in the prefix keeps names such as "_selfish" out.
  return path == "_self" || path.starts_with("_self/");
}

bool updaterSkips(std::string_view path, std::string_view selfPath) {
  // Without the test for an empty `selfPath`, an empty `path` would count as the self record's
  // file, since samePath finds two empty paths equal.
  return isUnderSelfDir(path) || (!selfPath.empty() && samePath(path, selfPath));
}

}  // namespace norv

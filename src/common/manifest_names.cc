/*
 * Decides by text alone, without asking the file system, whether a path or digest from a manifest
 * may be used. The two check functions wrap the two tests and quote the refused text in their
 * message.
 */
#include "common/manifest_names.h"

#include <string>

#include "common/quote.h"

namespace norv {

bool isSafeManifestPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (path.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  std::string_view last;
  size_t start = 0;
  // With <=, "a/" gets a second, empty element at start 2, which the return refuses.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    last = path.substr(start, end - start);
    if (last == "..") return false;
    start = end + 1;
  }
  return !last.empty() && last != ".";
}

bool isChunkDigestText(std::string_view digest) {
  if (digest.size() < 2) return false;
  for (char c : digest) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

Error checkManifestPath(std::string_view path) {
  if (isSafeManifestPath(path)) return {};
  return Error::make("unsafe file path in manifest: " + quoteString(path));
}

Error checkChunkDigest(std::string_view digest) {
  if (isChunkDigestText(digest)) return {};
  return Error::make("bad chunk digest in manifest: " + quoteString(digest));
}

}  // namespace norv

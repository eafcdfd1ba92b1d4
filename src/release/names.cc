/*
 * Decides whether the paths and chunk digests named in a manifest may be used to form file names.
 * manifestPathProblem walks a path element by element and returns the first objection as text,
 * with an empty string meaning none; checkManifestPath turns that verdict into an Error, as
 * checkChunkDigest does for digests.
 */
#include "release/names.h"

#include <string>

#include "common/quote.h"

namespace norv {

namespace {

// Only `a` is raised to upper case, so `b` must already be upper case. Bytes outside a-z are
// compared as they are.
bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// `name` is a device name, given in upper case in the table below.
bool isDeviceStem(std::string_view name) {
  static constexpr std::string_view kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kFixed) {
    if (equalsAsciiNoCase(name, device)) return true;
  }
  // COM and LPT with one digit, or with a superscript one, two or three (UTF-8, two bytes).
  if (name.size() < 4) return false;
  const std::string_view prefix = name.substr(0, 3);
  if (!equalsAsciiNoCase(prefix, "COM") && !equalsAsciiNoCase(prefix, "LPT")) return false;
  const std::string_view number = name.substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool isWindowsDeviceName(std::string_view element, bool withExtension) {
  std::string_view stem = element;
  // Cuts at the first dot, so "nul.tar.gz" is judged as "nul"; without a dot the whole element
  // stays. Spaces before the dot go next, which makes "NUL .txt" a device name too.
  if (withExtension) stem = stem.substr(0, stem.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return isDeviceStem(stem);
}

std::string manifestPathProblem(std::string_view path) {
  if (path.empty()) return "empty";
  if (path.front() == '/' || path.front() == '\\') return "absolute";
  // The length is given because the set contains a NUL, at which a plain literal would end.
  if (const size_t bad = path.find_first_of(std::string_view(":\0", 2)); bad != std::string_view::npos) {
    return path[bad] == ':' ? "contains ':'" : "contains NUL";
  }
  size_t start = 0;
  for (;;) {
    // A trailing separator leaves an empty last element, so "a/" is refused just as "a//b" is.
    size_t end = path.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") return "empty or '.' element";
    if (element == "..") return "'..' element";
    if (element.back() == '.') return "element " + quoteString(element) + " ends in a dot";
    if (element.back() == ' ') return "element " + quoteString(element) + " ends in a space";
    // The extension is ignored only for the last element: "a/con.txt" is refused, while "con.d/a"
    // passes and "con/a" does not.
    if (isWindowsDeviceName(element, /*withExtension=*/last)) {
      return quoteString(element) + " is a Windows device name";
    }
    if (last) return {};
    start = end + 1;
  }
}

bool isSafeManifestPath(std::string_view path) { return manifestPathProblem(path).empty(); }

// Asks neither for hexadecimal digits nor for a fixed length. Two characters are the least that
// chunkShardPath needs for its folder name, and letters and digits alone keep separators and dots
// out of the path.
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

/*
 * Works on path text alone, without touching the disk or resolving "." and "..". Separators are
 * recognised and written through the two host functions, so this code is shared by all hosts.
 */
#include "common/path.h"

namespace norv {

std::string toHostPath(std::string_view manifestPath) {
  std::string out(manifestPath);
  for (char& c : out) {
    if (isPathSeparator(c)) c = pathSeparator();
  }
  return out;
}

std::string joinPath(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  std::string out(base);
  if (!isPathSeparator(out.back())) out += pathSeparator();
  out += rest;
  return out;
}

std::string_view fileName(std::string_view path) {
  size_t start = path.size();
  while (start > 0 && !isPathSeparator(path[start - 1])) --start;
  return path.substr(start);
}

std::string parentPath(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !isPathSeparator(path[end - 1])) --end;  // drop the last element
  if (end == 0) return ".";
  // Stops at one character to keep a root: "/x" gives "/", while "a//b" gives "a".
  size_t keep = end;
  while (keep > 1 && isPathSeparator(path[keep - 1])) --keep;  // drop its separators
  return std::string(path.substr(0, keep));
}

}  // namespace norv

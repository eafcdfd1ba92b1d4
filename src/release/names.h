// Checks on the names a manifest gives, before they become file-system paths.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norv {

// True when `element` (one path element, no separators) is a name that Windows turns into a
// device: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 (also with the superscript digits ¹ ² ³),
// CONIN$ and CONOUT$, in any letter case, optionally followed by spaces. With
// `withExtension`, a name whose part before its first dot is such a name counts too ("nul.txt"),
// as it does for the file that a Windows path names.
bool isWindowsDeviceName(std::string_view element, bool withExtension);

// True for a manifest path that stays inside the folder it is joined to and names the same file
// on every player's file system:
// - not empty and not absolute (no leading '/' or '\\'), with no ':' (drive letters, alternate
//   streams) and no NUL; both '/' and '\\' separate elements;
// - no empty element ("a//b", "a/"), no "." or ".." element, and no element that ends in a dot
//   or a space (Windows drops those, so "_self./x" would name "_self\x");
// - no Windows device name as an element ("con/x", "COM1"), nor as the last element's name
//   before its extension ("data/nul.txt"). Folder names such as "con.d" stay allowed.
bool isSafeManifestPath(std::string_view path);

// Why isSafeManifestPath refuses `path`, as a short phrase for a message: "empty", "absolute",
// "contains ':'", "contains NUL", "empty or '.' element", "'..' element", "element \"x.\" ends in
// a dot", "element \"x \" ends in a space" or "\"nul.txt\" is a Windows device name" (element
// texts quoted with quoteString): the first problem found, or empty when `path` is safe. Pure;
// any thread.
std::string manifestPathProblem(std::string_view path);

// True for a chunk digest that can name a cache file: at least two characters, ASCII letters and
// digits only. (Upper-case digests pass here; they never match a computed digest later.)
bool isChunkDigestText(std::string_view digest);

// `unsafe file path in manifest: "<path>"` unless isSafeManifestPath(path).
Error checkManifestPath(std::string_view path);
// `bad chunk digest in manifest: "<digest>"` unless isChunkDigestText(digest).
Error checkChunkDigest(std::string_view digest);

}  // namespace norv

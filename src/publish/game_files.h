// The files of a game folder as a release lists them, and the checks on names that end up in
// file names and URLs of the release server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"

namespace norv::publish {

// One regular file of a game folder.
struct GameFile {
  std::string path;  // manifest path: relative to the folder, '/' separators
  Path hostPath;     // where to read it
  uint64_t size = 0;
};

// Success when `version` can name a release: non-empty, only ASCII letters, digits, '.', '-',
// '_' and '+', and not "." or "..". Otherwise "bad version \"<version>\": ..." (the version quoted with
// backslash escapes). Pure; any thread.
Error checkVersion(std::string_view version);

// Success when every player's file system can hold `path` where the updater would place it: the
// updater's own rule (manifestPathProblem: relative, no ':' or NUL, no empty, ".", ".." element,
// no element ending in a dot or space, no Windows device name), and besides valid UTF-8, no '\\',
// no '<', '>', '"', '|', '?', '*', no control character (U+0001..U+001F, U+007F), and no element
// longer than 255 UTF-16 code units. Otherwise "bad game path \"<path>\": <reason>" (quoted
// likewise), the first reason found. Pure; any thread.
Error checkGamePath(std::string_view path);

// The clashes among the manifest paths `paths` on a file system that ignores letter case, as
// Windows does; paths are compared as the updater compares them (samePath: '\\' as '/', simple
// case folding). One line per clash, in the order of the first path involved:
// - `"Data/a.pak" and "data/A.pak" differ only in letter case: one file on Windows` (all the
//   spellings of one file; `"a" is listed 2 times` when they are all the same);
// - `"x" is a file, but "X/y" needs a folder "X" in its place` (a file and a folder of one name;
//   the first path below that folder is named).
// Folders whose names differ only in letter case ("Data/a", "data/b") are not a clash: Windows
// puts both files in one folder. Empty when there is no clash. Pure; any thread.
std::vector<std::string> findCaseCollisions(const std::vector<std::string>& paths);

// Lists every regular file below `root`, sorted by manifest path (byte order). Symbolic links are
// followed when they stay inside `root`; a link that leads outside it, a link loop or a special
// file (device, pipe, socket) fails the whole listing with a message that names the entry. Errors
// reading a folder are returned as "read folder <path>: <reason>". When the listing is complete,
// the paths checkGamePath refuses and the clashes of findCaseCollisions fail it with every one of
// them: the problem's own message when there is one, otherwise "game folder <root>: N problems
// with file names:" followed by a line "  <problem>" for each, the refused paths first.
Result<std::vector<GameFile>> listGameFiles(const Path& root);

}  // namespace norv::publish

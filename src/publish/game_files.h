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
// '_' and '+', and not "." or "..". Otherwise "bad version %q: ...". Pure; any thread.
Error checkVersion(std::string_view version);

// Success when `path` is a manifest path the updater accepts and places where it belongs:
// non-empty, relative, valid UTF-8, no ':', NUL or '\\', and no empty, "." or ".." element.
// Otherwise "bad game path %q: <reason>". Pure; any thread.
Error checkGamePath(std::string_view path);

// Lists every regular file below `root`, sorted by manifest path (byte order). Symbolic links are
// followed when they stay inside `root`; a link that leads outside it, a link loop, a special
// file (device, pipe, socket) or a name that checkGamePath refuses fails the whole listing with
// a message that names the entry. Errors reading a folder are returned as "read folder <path>:
// <reason>".
Result<std::vector<GameFile>> listGameFiles(const Path& root);

}  // namespace norv::publish

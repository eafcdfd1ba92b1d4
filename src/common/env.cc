#include "common/env.h"

#include <array>

#include "common/path.h"

namespace norv {

Error ensureDir(Env& env, const Path& path) {
  auto info = env.stat(path);
  if (info.ok()) {
    if (info->isDir) return {};
    return env.makeDir(path);  // reports why a non-folder stands there ("file exists")
  }
  const Path parent = parentPath(path);
  if (parent != path && parent != "." && !parent.empty()) {
    if (Error err = ensureDir(env, parent)) return err;
  }
  Error err = env.makeDir(path);
  if (err) {
    // Another task may have created it between our stat and mkdir.
    auto again = env.stat(path);
    if (again.ok() && again->isDir) return {};
  }
  return err;
}

Result<std::string> readFile(Env& env, const Path& path) {
  auto file = env.open(path, OpenMode::kRead);
  if (!file.ok()) return file.error();
  std::string out;
  std::array<char, 64 * 1024> buf;
  if (Error err = forEachBlock(**file, buf, [&](std::string_view block) {
        out.append(block);
        return Error();
      })) {
    return err;
  }
  (void)(*file)->close();
  return out;
}

}  // namespace norv

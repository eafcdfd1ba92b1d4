// The process's place in the file system on POSIX hosts.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/os_error.h"
#include "common/path.h"
#include "host/process.h"

namespace norv {

void restrictLibrarySearchToSystemFolder() {}

Result<Path> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return osError("readlink", "/proc/self/exe", errno);
  // readlink() writes no terminating NUL and returns the number of bytes, so the length comes from
  // `n`.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Error changeDir(const Path& dir) {
  if (::chdir(dir.c_str()) != 0) return osError("chdir", dir, errno);
  return {};
}

Result<Path> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return osError("getwd", "", errno);
  // getcwd() does end its text with a NUL but returns no length. Without this cut the string would
  // keep all PATH_MAX characters, padding included.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<Path> absolutePath(const Path& path) {
  // An empty path counts as relative and goes on to be joined to the working folder.
  if (!path.empty() && path[0] == '/') return path;
  auto cwd = currentDir();
  if (!cwd.ok()) return cwd.error();
  return joinPath(*cwd, path);
}

Path systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty is treated like one that is not set.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace norv

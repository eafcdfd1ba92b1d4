// A real temporary folder per test, removed with everything in it at the end.
#pragma once

#include <string>
#include <string_view>

#include "common/env.h"

namespace norv::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const Path& path() const { return path_; }
  // `path()` joined with `rel` (host separators).
  Path operator/(std::string_view rel) const;

  // Writes `content` to `rel`, creating folders, and sets its permission bits.
  void write(std::string_view rel, std::string_view content, unsigned mode = 0644) const;
  // The content of `rel`; fails the test when it cannot be read.
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;

 private:
  Path path_;
};

}  // namespace norv::testkit

/*
 * Gives each test a uniquely named folder on the real file system and helpers that take paths
 * relative to it. The constructor creates the folder, and the destructor restores owner
 * permissions before deleting the tree.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/path.h"

namespace norv::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "norv-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files and folders left by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    // Runs before the iterator advances into a folder, which makes that folder readable first.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

Path TempDir::operator/(std::string_view rel) const { return joinPath(path_, toHostPath(rel)); }

void TempDir::write(std::string_view rel, std::string_view content, unsigned mode) const {
  const fs::path p = *this / rel;
  fs::create_directories(p.parent_path());
  // A file left read-only by an earlier write could otherwise refuse to be reopened.
  if (fs::exists(p)) fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Set last, so that a mode without write permission does not block the writing itself.
  fs::permissions(p, static_cast<fs::perms>(mode));
}

std::string TempDir::read(std::string_view rel) const {
  std::ifstream in(*this / rel, std::ios::binary);
  // The expectation does not end the test; an unreadable file then yields an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << (*this / rel);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::exists(std::string_view rel) const {
  std::error_code ec;
  return fs::exists(*this / rel, ec);
}

}  // namespace norv::testkit

/*
 * Runs tables of accepted and refused names through the two predicates, then compares the wording
 * of the matching check functions. The path rows cover near misses as well, such as "..a/b", where
 * two dots begin a longer element.
 */
#include "common/manifest_names.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

TEST(ManifestNames, PathSafetyTable) {
  struct Case {
    // A std::string, since one row holds a NUL that a const char* would cut short: "a\0b" would
    // arrive as "a" and pass.
    std::string path;
    bool safe;
  } cases[] = {
      {"data/a.bin", true},        {"a", true},           {"data\\map\\a.bin", true},
      {"..a/b", true},             {"a../b", true},       {"_self/x", true},
      {"", false},                 {"/etc/passwd", false}, {"\\x", false},
      {"C:x", false},              {"a/b:stream", false}, {"../x", false},
      {"a/../../x", false},        {"a\\..\\x", false},   {"a/..", false},
      {"a/", false},               {".", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isSafeManifestPath(c.path), c.safe);
  }
  EXPECT_EQ(checkManifestPath("../x").message(), "unsafe file path in manifest: \"../x\"");
  // The NUL has to appear in the message as visible \x00 rather than end the text early.
  EXPECT_EQ(checkManifestPath(std::string("a\0b", 3)).message(), "unsafe file path in manifest: \"a\\x00b\"");
  EXPECT_TRUE(checkManifestPath("ok/file").ok());
}

TEST(ManifestNames, ChunkDigestTable) {
  struct Case {
    const char* digest;
    bool ok;
  } cases[] = {
      {"ab", true}, {"ABCDEF0123", true}, {"zz", true}, {"a", false}, {"", false},
      {"ab/cd", false}, {"../../x", false}, {"a.b", false}, {"ab\\c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(isChunkDigestText(c.digest), c.ok);
  }
  EXPECT_EQ(checkChunkDigest("a").message(), "bad chunk digest in manifest: \"a\"");
}

}  // namespace
}  // namespace norv

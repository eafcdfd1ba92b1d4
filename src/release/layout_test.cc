/*
 * Pins the layout rules with literal examples: where chunks, manifests and signatures lie, and
 * which paths count as the same file or as the updater's own. The tables hold near misses beside
 * the matches, so that a looser or stricter comparison shows up as a failure.
 */
#include "release/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace norv {
namespace {

TEST(ReleaseLayout, ChunksLieInFoldersNamedByTheirFirstTwoCharacters) {
  const std::string hash(64, 'a');
  EXPECT_EQ(chunkShardPath("ab12"), "ab/ab12");
  EXPECT_EQ(chunkRelativePath("ab12"), "chunks/ab/ab12");
  // All trailing slashes of the base go, not just one, and a single one is put back.
  EXPECT_EQ(chunkURL("https://h/client///", hash), "https://h/client/chunks/aa/" + hash);
  EXPECT_EQ(chunkFilePath(joinPath("cache", "chunks"), "ab12"), joinPath(joinPath(joinPath("cache", "chunks"), "ab"), "ab12"));
  EXPECT_EQ(chunkFilePath("cache", "a"), Path());
  EXPECT_EQ(manifestFileName("1.2.0"), "manifest-1.2.0.json");
  EXPECT_EQ(signatureFileName("1.2.0"), "manifest-1.2.0.sig");
}

TEST(ReleaseLayout, TheUpdaterSkipsItsOwnFolderAndTheSelfRecordsFile) {
  EXPECT_TRUE(updaterSkips("_self/a.dll", ""));
  EXPECT_TRUE(updaterSkips("Updater.EXE", "updater.exe"));
  EXPECT_TRUE(updaterSkips("tools\\u.exe", "tools/U.exe"));
  EXPECT_FALSE(updaterSkips("data/a.pak", "updater.exe"));
  // With no self record, even a file of this name is updated like the others.
  EXPECT_FALSE(updaterSkips("updater.exe", ""));
}

TEST(SamePath, FoldsSeparatorsAndLetterCaseOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // The comparison folds one character to one character: the sharp s matches its capital form but
  // not "SS", and an accented letter doesn't match the same letter followed by a combining accent.
  const Case cases[] = {
      {"Updater.exe", "updater.exe", true},
      {"data\\Maps\\a.bin", "DATA/maps/A.BIN", true},
      {"\u212a.dat", "k.dat", true},                               // Kelvin sign
      {"\u03a3\u0391\u03a3.txt", "\u03c3\u03b1\u03c2.txt", true},  // final sigma
      {"\u017ftub", "STUB", true},                                 // long s
      {"\u00df", "\u1e9e", true},
      {"a.txt", "a.txt ", false},  // no trimming
      {"a/b", "a//b", false},
      {"./a", "a", false},
      {"\u0130.txt", "i.txt", false},
      {"stra\u00dfe", "STRASSE", false},   // no full folding
      {"caf\u00e9", "cafe\u0301", false},  // no normalisation
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(samePath(c.a, c.b), c.want);
    // Checked in both orders, because the answer must not depend on which path comes first.
    EXPECT_EQ(samePath(c.b, c.a), c.want);
  }
}

TEST(IsUnderSelfDir, MatchesTheFolderAndWhatIsInIt) {
  // White space is trimmed in the Unicode sense, including the ideographic and no-break spaces,
  // but only at the ends, and "_self" counts only as the first element.
  const std::pair<std::string, bool> cases[] = {
      {"_self", true},
      {"_Self/x.dll", true},
      {"_self\\tools\\a.exe", true},
      {"  _self/a.txt  ", true},
      {"\t_SELF\n", true},
      {"\u3000_self/a\u00a0", true},
      {"_self/", true},
      {"_self\\", true},
      {"_selfish/a.txt", false},
      {"data/_self/a.txt", false},
      {"/_self/a.txt", false},
      {"_self.txt", false},
      {"_\u017felf/a", false},  // long s stays itself in lower case
      {"", false},
      {"   ", false},
  };
  for (const auto& [path, want] : cases) {
    // Printed with escapes, so that tabs and line breaks in a path can be seen in a failure.
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(isUnderSelfDir(path), want);
  }
}

}  // namespace
}  // namespace norv

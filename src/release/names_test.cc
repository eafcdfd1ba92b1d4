/*
 * Runs the manifest path and chunk digest checks over tables of literal inputs and compares the
 * answers with the expected ones. One table covers the yes-or-no answer for paths, and a second
 * covers the phrase that explains a refusal, tying it to the same yes-or-no answer. The
 * error-returning wrappers get a few direct checks of their exact message text.
 */
#include "release/names.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

// Accepted look-alikes mark where a rule ends: "COM1" is refused but "com10" passes, and
// "data/nul.txt" is refused but "nul.txt/x" passes, because the extension counts only on the last
// element.
TEST(ManifestNames, PathSafetyTable) {
  struct Case {
    // Holds its own length, which the row with an embedded NUL needs: as a plain C string it would
    // end at "a", a safe path.
    std::string path;
    bool safe;
  } cases[] = {
      // Ordinary names, look-alikes of the refused ones included.
      {"data/a.bin", true},
      {"a", true},
      {"data\\map\\a.bin", true},
      {"..a/b", true},
      {"a.b/c", true},
      {"_self/x", true},
      {".hidden/x", true},
      {"a.b.c/d.e.f", true},
      {"con.d/x", true},
      {"nul_file", true},
      {"console.txt", true},
      {"com10", true},
      {"lpt", true},
      {"data/auxiliary", true},
      {"nul.txt/x", true},
      {"\xE5\x9C\xB0\xE5\x9B\xBE/\xE6\x95\xB0\xE6\x8D\xAE.bin", true},
      // Leaving the folder, or not naming a file.
      {"", false},
      {"/etc/passwd", false},
      {"\\x", false},
      {"C:x", false},
      {"a/b:stream", false},
      {"../x", false},
      {"a/../../x", false},
      {"a\\..\\x", false},
      {"a/..", false},
      {"a/", false},
      {".", false},
      {std::string("a\0b", 3), false},
      // Names that are not what they look like.
      {"./_self/tool.dll", false},
      {"./norv-updater", false},
      {"a/./b", false},
      {"a//b", false},
      {"a\\\\b", false},
      {"_self./tool.dll", false},
      {"norv-updater.exe.", false},
      {"data /x", false},
      {"data/x ", false},
      {"...", false},
      {"a../b", false},
      // Windows devices, in any element and letter case, the file name also with an extension.
      {"CON", false},
      {"nul", false},
      {"COM1", false},
      {"lpt9", false},
      {"com0", false},
      {"data/nul.txt", false},
      {"Aux.tar.gz", false},
      {"prn/x", false},
      {"a/CoNiN$", false},
      {"conout$.log", false},
      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB3.bin", false},
      {"nul .txt", false},
      {"data/con/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isSafeManifestPath(c.path), c.safe);
  }
  EXPECT_EQ(checkManifestPath("../x").message(), "unsafe file path in manifest: \"../x\"");
  // The explicit length 3 keeps the NUL in the input; the message must show it as the visible text
  // \x00.
  EXPECT_EQ(checkManifestPath(std::string("a\0b", 3)).message(), "unsafe file path in manifest: \"a\\x00b\"");
  EXPECT_TRUE(checkManifestPath("ok/file").ok());
}

TEST(ManifestNames, ProblemNamesTheRuleThatRefuses) {
  struct Case {
    std::string path;
    std::string problem;
  } cases[] = {
      {"data/a.bin", ""},
      {"con.d/x", ""},
      {"", "empty"},
      {"\\x", "absolute"},
      {"a/b:c", "contains ':'"},
      {std::string("a\0b", 3), "contains NUL"},
      {"a//b", "empty or '.' element"},
      {"a\\..\\x", "'..' element"},
      {"_self./x", "element \"_self.\" ends in a dot"},
      {"data/x ", "element \"x \" ends in a space"},
      {"data/Nul.txt", "\"Nul.txt\" is a Windows device name"},
      {"a/CoNiN$/b", "\"CoNiN$\" is a Windows device name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(manifestPathProblem(c.path), c.problem);
    // An empty phrase must go with a safe path and any other phrase with a refused one, so the two
    // functions cannot drift apart on these rows.
    EXPECT_EQ(isSafeManifestPath(c.path), c.problem.empty());
  }
}

// Only length and character class decide, so "zz" passes although it is not hexadecimal, while "a"
// is too short.
TEST(ManifestNames, ChunkDigestTable) {
  struct Case {
    const char* digest;
    bool ok;
  } cases[] = {
      {"ab", true},     {"ABCDEF0123", true}, {"zz", true},   {"a", false},     {"", false},
      {"ab/cd", false}, {"../../x", false},   {"a.b", false}, {"ab\\c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(isChunkDigestText(c.digest), c.ok);
  }
  EXPECT_EQ(checkChunkDigest("a").message(), "bad chunk digest in manifest: \"a\"");
}

}  // namespace
}  // namespace norv

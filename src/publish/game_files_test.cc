/*
 * Checks the naming rules of a release and the listing of a game folder by comparing results and
 * whole error messages. checkGamePath, findCaseCollisions and checkVersion are pure, so tables of
 * inputs and expected texts are enough for them. listGameFiles needs real files, links and pipes,
 * which its tests create in temporary folders. Its last test brings the name rules and the listing
 * together and also pins the order in which problems are reported.
 */
#include "publish/game_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/quote.h"
#include "testing/temp_dir.h"

namespace norv::publish {
namespace {

TEST(CheckGamePath, RefusesWhatTheUpdaterWouldRefuse) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // The NUL case passes its length of 3, since a string built from the bare literal would end at
  // the NUL. The expected texts are written out in full here, so this table also checks the
  // quoting: a backslash is doubled, and NUL and the stray byte show as \x00 and \xff.
  const Case cases[] = {
      {"data/a.pak", ""},
      {"_self/norv-updater.exe", ""},
      {"日本語/ファイル.txt", ""},
      {".hidden/x", ""},
      {"a..b", ""},
      {"", "bad game path \"\": empty"},
      {"/etc/passwd", "bad game path \"/etc/passwd\": absolute"},
      {"c:/x", "bad game path \"c:/x\": contains ':'"},
      {"data\\a", "bad game path \"data\\\\a\": contains '\\'"},
      {std::string("a\0b", 3), "bad game path \"a\\x00b\": contains NUL"},
      {"../x", "bad game path \"../x\": '..' element"},
      {"a/../../x", "bad game path \"a/../../x\": '..' element"},
      {"a/..", "bad game path \"a/..\": '..' element"},
      {"a//b", "bad game path \"a//b\": empty or '.' element"},
      {"./a", "bad game path \"./a\": empty or '.' element"},
      {"a/", "bad game path \"a/\": empty or '.' element"},
      {"bad\xff", "bad game path \"bad\\xff\": not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An accepted path gives an Error whose message is empty, so one comparison serves both
    // outcomes.
    EXPECT_EQ(checkGamePath(c.path).message(), c.error);
  }
}

std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(CheckGamePath, RefusesNamesThatAWindowsFileSystemCannotHold) {
  struct Case {
    std::string path;
    std::string reason;  // empty: accepted
  };
  // Four bytes in UTF-8 but two code units in UTF-16, so it shows which of the two is counted: 127
  // of them and an "a" make 255 units and pass, while 128 make 256 and fail.
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units
  // Starts with ": ", which the cases below cut off with substr(2), because the loop puts its own
  // ": " before the reason.
  const std::string tooLong = ": an element is longer than 255 UTF-16 code units, the most NTFS holds";
  // 255 letters of two bytes each pass although they take 510 bytes, and "dir/" before them does
  // not count, because the count restarts at each '/'. The literal with \x01 is split in two
  // because a hex escape takes in every hex digit that follows, and the "b" would become part of
  // it.
  const Case cases[] = {
      // Accepted: Unicode text, names that only look like devices, inner and leading dots and spaces.
      {"地图/数据.bin", ""},
      {"con.d/x", ""},
      {"nul_file", ""},
      {"console.txt", ""},
      {"com10/lpt", ""},
      {"data/auxiliary.pak", ""},
      {"v1.2.3/a.b.c.pak", ""},
      {"data/ leading space.txt", ""},
      {"a~b!@#$%^&()[]{}=+,;'`.txt", ""},
      {"\xC3\x84rger/\xC3\xA4.pak", ""},
      // Elements up to 255 UTF-16 code units, whatever their UTF-8 length.
      {repeat("a", 255), ""},
      {"dir/" + repeat("\xC3\xA9", 255), ""},
      {repeat(smile, 127) + "a", ""},
      // Windows devices, in any element and letter case, the file also with an extension.
      {"con.txt", "\"con.txt\" is a Windows device name"},
      {"aux", "\"aux\" is a Windows device name"},
      {"Data/NUL.pak", "\"NUL.pak\" is a Windows device name"},
      {"lpt1/x.bin", "\"lpt1\" is a Windows device name"},
      {"COM\xC2\xB9.log", "\"COM\xC2\xB9.log\" is a Windows device name"},
      {"CONOUT$", "\"CONOUT$\" is a Windows device name"},
      // Names that Windows trims.
      {"file.", "element \"file.\" ends in a dot"},
      {"dir./x", "element \"dir.\" ends in a dot"},
      {"file ", "element \"file \" ends in a space"},
      // Characters that Windows refuses.
      {"a<b", "contains '<'"},
      {"a>b", "contains '>'"},
      {"say \"hi\".txt", "contains '\"'"},
      {"a|b", "contains '|'"},
      {"what?.txt", "contains '?'"},
      {"data/*.pak", "contains '*'"},
      {"a\x01"
       "b",
       "contains control character U+0001"},
      {"tab\tname", "contains control character U+0009"},
      {"dir\x1f/x", "contains control character U+001F"},
      {"del\x7f", "contains control character U+007F"},
      // Elements that NTFS cannot hold.
      {repeat("a", 256), tooLong.substr(2)},
      {"dir/" + repeat("\xC3\xA9", 256), tooLong.substr(2)},
      {repeat(smile, 128), tooLong.substr(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The expected text is quoted with quoteString, as checkGamePath does it, so this table checks
    // the reasons and not the quoting.
    const std::string want = c.reason.empty() ? "" : "bad game path " + quoteString(c.path) + ": " + c.reason;
    EXPECT_EQ(checkGamePath(c.path).message(), want);
  }
}

TEST(FindCaseCollisions, PathsThatOneWindowsFolderCannotHoldApart) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> clashes;
  };
  // For "A/B/c" and "a/b", the first path folds to "a/b/c" and records the folders "a" and "a/b";
  // the second folds to "a/b", meets that folder, and the message shows it as first spelled,
  // "A/B". Simple folding maps one character to one character, so "ß" never matches "SS". The
  // literal with \x9F is split because the "e" after it is a hex digit.
  const Case cases[] = {
      {{"Data/a.pak", "data/A.pak"},
       {"\"Data/a.pak\" and \"data/A.pak\" differ only in letter case: one file on Windows"}},
      {{"\xC3\x84.pak", "\xC3\xA4.pak"},
       {"\"\xC3\x84.pak\" and \"\xC3\xA4.pak\" differ only in letter case: one file on Windows"}},
      {{"карта.pak", "КАРТА.PAK", "Карта.pak"},
       {"\"карта.pak\", \"КАРТА.PAK\" and \"Карта.pak\" differ only in letter case: one file on "
        "Windows"}},
      {{"x", "X/y"}, {"\"x\" is a file, but \"X/y\" needs a folder \"X\" in its place"}},
      {{"A/B/c", "a/b"}, {"\"a/b\" is a file, but \"A/B/c\" needs a folder \"A/B\" in its place"}},
      // Only a hand-made manifest can hold these.
      {{"x", "x/y"}, {"\"x\" is a file, but \"x/y\" needs a folder \"x\" in its place"}},
      {{"a", "a"}, {"\"a\" is listed 2 times"}},
      {{"data\\A.pak", "data/a.pak"},
       {"\"data\\\\A.pak\" and \"data/a.pak\" differ only in letter case: one file on Windows"}},
      // No clash: folders of one name share a folder, and names that differ by more than case.
      {{"Data/a", "data/b"}, {}},
      {{"a.pak", "b.pak", "a.pak.bak"}, {}},
      {{"stra\xC3\x9F"
        "e.txt",
        "STRASSE.txt"},
       {}},
      {{"e\xCC\x81.txt", "\xC3\xA9.txt"}, {}},  // decomposed and composed é: NTFS does not normalise
  };
  for (const Case& c : cases) {
    // front() and back() need at least one path, so a case with an empty list cannot be added
    // without changing this label.
    SCOPED_TRACE(c.paths.front() + " | " + c.paths.back());
    EXPECT_EQ(findCaseCollisions(c.paths), c.clashes);
  }
}

TEST(CheckVersion, OnlyFileAndUrlSafeCharacters) {
  struct Case {
    std::string version;
    std::string error;
  };
  const std::string chars = ": only letters, digits, '.', '-', '_' and '+' are allowed";
  // ".." consists of allowed characters only, so it needs a check and a message of its own. "1%2e"
  // fails on the percent sign, and "é" fails because the check goes byte by byte and takes ASCII
  // only.
  const Case cases[] = {
      {"1.0.0", ""},
      {"2024.05-rc_1+build.7", ""},
      {"", "bad version \"\": empty"},
      {"..", "bad version \"..\": not a file name"},
      {"1.0/../x", "bad version \"1.0/../x\"" + chars},
      {"1 0", "bad version \"1 0\"" + chars},
      {"1.0?x", "bad version \"1.0?x\"" + chars},
      {"1%2e", "bad version \"1%2e\"" + chars},
      {"é", "bad version \"é\"" + chars},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(checkVersion(c.version).message(), c.error);
  }
}

std::vector<std::string> paths(const std::vector<GameFile>& files) {
  std::vector<std::string> out;
  for (const GameFile& f : files) out.push_back(f.path);
  return out;
}

TEST(ListGameFiles, SortedRelativeSlashPathsWithSizes) {
  testkit::TempDir dir;
  dir.write("b.txt", "bb");
  dir.write("a/z.bin", "z");
  dir.write("a.txt", "");
  dir.write("a/b/c.dat", "ccc");
  dir.write("_self/tool.exe", "t");
  // Only files are listed, so this empty folder must leave no trace in the result.
  ASSERT_EQ(::mkdir((dir / "emptydir").c_str(), 0755), 0);
  auto files = listGameFiles(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().message();
  // Byte order decides: '_' (0x5F) comes before 'a' (0x61), and '.' (0x2E) before '/' (0x2F),
  // which puts a.txt ahead of the files in folder a. The empty a.txt is listed like the others.
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"_self/tool.exe", "a.txt", "a/b/c.dat", "a/z.bin", "b.txt"}));
  EXPECT_EQ((*files)[2].size, 3u);
  EXPECT_EQ((*files)[2].hostPath, dir / "a/b/c.dat");
}

// The folder data is walked twice, by its own name and through linkdir. That is no loop, because
// the walker forgets a folder's real path once it has finished with it. Files reached through a
// link are listed under the link's name.
TEST(ListGameFiles, SymlinksInsideAreFollowedOutsideRefused) {
  testkit::TempDir outside;
  outside.write("secret", "s");
  testkit::TempDir dir;
  dir.write("data/real.bin", "real");
  ASSERT_EQ(::symlink("data/real.bin", (dir / "alias.bin").c_str()), 0);
  ASSERT_EQ(::symlink("data", (dir / "linkdir").c_str()), 0);
  auto files = listGameFiles(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"alias.bin", "data/real.bin", "linkdir/real.bin"}));

  // One link that leads out is enough to fail the listing, although the other entries are still
  // fine.
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "data/leak").c_str()), 0);
  EXPECT_EQ(listGameFiles(dir.path()).error().message(), "game folder: symlink \"data/leak\" leads outside the folder");
}

TEST(ListGameFiles, RefusesLoopsSpecialFilesAndBadNames) {
  {
    testkit::TempDir dir;
    dir.write("a/x", "x");
    // The link leads back to the root. That is still inside the folder, so the check for outside
    // targets lets it pass, and the walk stops because the root's real path is already being
    // walked.
    ASSERT_EQ(::symlink("..", (dir / "a/up").c_str()), 0);
    EXPECT_EQ(listGameFiles(dir.path()).error().message(), "game folder: symlink loop at \"a/up\"");
  }
  {
    testkit::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(listGameFiles(dir.path()).error().message(), "game folder: \"pipe\" is not a regular file or folder");
  }
  {
    testkit::TempDir dir;
    dir.write("sub/a:b", "x");
    // A single problem is returned as its own message, without the heading that counts problems.
    EXPECT_EQ(listGameFiles(dir.path()).error().message(), "bad game path \"sub/a:b\": contains ':'");
  }
  // The root is resolved before the walk starts, so a missing one is reported by its path as
  // given. The system's reason is made to start with a small letter.
  EXPECT_EQ(listGameFiles("/nonexistent/norv").error().message(),
            "game folder /nonexistent/norv: no such file or directory");
}

TEST(ListGameFiles, NamesEveryPathThatWindowsCannotHold) {
  testkit::TempDir dir;
  // The temporary folder must be on a file system that tells letter case apart, or "Data" and
  // "data" would be one folder. Maps/b and maps/c are there to show that folders differing only in
  // case are no clash.
  for (const char* name :
       {"Data/a.pak", "data/A.pak", "con.txt", "ok.txt", "what?.txt", "x", "X/y", "Maps/b", "maps/c"}) {
    dir.write(name, name);
  }
  // Refused names come first, then the clashes, each in the sorted order of the paths. Capitals
  // sort before small letters, so "Data/a.pak" opens its clash and is reported before "x", the
  // last path of all.
  EXPECT_EQ(listGameFiles(dir.path()).error().message(),
            "game folder " + dir.path() +
                ": 4 problems with file names:\n"
                "  bad game path \"con.txt\": \"con.txt\" is a Windows device name\n"
                "  bad game path \"what?.txt\": contains '?'\n"
                "  \"Data/a.pak\" and \"data/A.pak\" differ only in letter case: one file on Windows\n"
                "  \"x\" is a file, but \"X/y\" needs a folder \"X\" in its place");
}

}  // namespace
}  // namespace norv::publish

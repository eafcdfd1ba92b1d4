#include "publish/game_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace norv::publish {
namespace {

TEST(CheckGamePath, RefusesWhatTheUpdaterWouldRefuse) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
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
    EXPECT_EQ(checkGamePath(c.path).message(), c.error);
  }
}

TEST(CheckVersion, OnlyFileAndUrlSafeCharacters) {
  struct Case {
    std::string version;
    std::string error;
  };
  const std::string chars = ": only letters, digits, '.', '-', '_' and '+' are allowed";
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
  testing::TempDir dir;
  dir.write("b.txt", "bb");
  dir.write("a/z.bin", "z");
  dir.write("a.txt", "");
  dir.write("a/b/c.dat", "ccc");
  dir.write("_self/tool.exe", "t");
  ASSERT_EQ(::mkdir((dir / "emptydir").c_str(), 0755), 0);
  auto files = listGameFiles(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"_self/tool.exe", "a.txt", "a/b/c.dat", "a/z.bin", "b.txt"}));
  EXPECT_EQ((*files)[2].size, 3u);
  EXPECT_EQ((*files)[2].hostPath, dir / "a/b/c.dat");
}

TEST(ListGameFiles, SymlinksInsideAreFollowedOutsideRefused) {
  testing::TempDir outside;
  outside.write("secret", "s");
  testing::TempDir dir;
  dir.write("data/real.bin", "real");
  ASSERT_EQ(::symlink("data/real.bin", (dir / "alias.bin").c_str()), 0);
  ASSERT_EQ(::symlink("data", (dir / "linkdir").c_str()), 0);
  auto files = listGameFiles(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"alias.bin", "data/real.bin", "linkdir/real.bin"}));

  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "data/leak").c_str()), 0);
  EXPECT_EQ(listGameFiles(dir.path()).error().message(),
            "game folder: symlink \"data/leak\" leads outside the folder");
}

TEST(ListGameFiles, RefusesLoopsSpecialFilesAndBadNames) {
  {
    testing::TempDir dir;
    dir.write("a/x", "x");
    ASSERT_EQ(::symlink("..", (dir / "a/up").c_str()), 0);
    EXPECT_EQ(listGameFiles(dir.path()).error().message(), "game folder: symlink loop at \"a/up\"");
  }
  {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(listGameFiles(dir.path()).error().message(), "game folder: \"pipe\" is not a regular file or folder");
  }
  {
    testing::TempDir dir;
    dir.write("sub/a:b", "x");
    EXPECT_EQ(listGameFiles(dir.path()).error().message(), "bad game path \"sub/a:b\": contains ':'");
  }
  EXPECT_EQ(listGameFiles("/nonexistent/norv").error().message(),
            "game folder /nonexistent/norv: no such file or directory");
}

}  // namespace
}  // namespace norv::publish

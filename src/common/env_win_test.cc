// The Windows Env, run under Wine or Windows: wording of errors, long paths, sharing and the
// read-only attribute, text conversion and calendar time.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/wide_win.h"

namespace norv {
namespace {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class WinTempDir {
 public:
  // The process id keeps parallel runs apart, and the counter keeps folders of one run apart.
  WinTempDir() {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    // GetTempPathW ends its result with a backslash, so the name is appended without a separator.
    path_ =
        narrow(base) + "norv-win-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter_++);
    // A constructor cannot use ASSERT, which returns from the function. CreateDirectoryW also
    // fails on a folder that is already there, so leftovers of an earlier run do not go unnoticed.
    EXPECT_TRUE(::CreateDirectoryW(apiPath(path_).c_str(), nullptr)) << path_;
  }
  // Starts from the long form of the path, so that trees deeper than 260 characters can be removed
  // as well.
  ~WinTempDir() { removeTree(apiPath(path_)); }

  const Path& path() const { return path_; }
  // Tests write relative paths with '/', which is turned into the host's separator here.
  Path operator/(std::string_view rel) const { return joinPath(path_, toHostPath(rel)); }

  // Makes missing parent folders and replaces an existing file. A failed ASSERT leaves only this
  // helper: the failure is recorded, but the calling test goes on.
  void write(std::string_view rel, std::string_view content) const {
    ASSERT_TRUE(ensureDir(defaultEnv(), parentPath(*this / rel)).ok());
    auto file = defaultEnv().open(*this / rel, OpenMode::kCreateTruncate);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE((*file)->write(content).ok());
    ASSERT_TRUE((*file)->close().ok());
  }

  std::string read(std::string_view rel) const {
    auto content = readFile(defaultEnv(), *this / rel);
    EXPECT_TRUE(content.ok()) << content.error().message();
    // ASSERT works only in functions that return void, so after a recorded failure an empty string
    // stands in for the content.
    return content.ok() ? *content : std::string();
  }

 private:
  // Goes depth first, because RemoveDirectoryW takes only empty folders. Errors are ignored:
  // cleaning up does not fail a test. The children's paths are joined with backslashes, as the
  // "\\?\" form demands.
  static void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // Following these two would recurse without end and climb out of the tree.
        if (name == L"." || name == L"..") continue;
        // The attributes are reset before the deletion because Windows refuses to delete a
        // read-only file, and a test that stops between setMode(0444) and its reset leaves one
        // behind.
        const std::wstring child = dir + L"\\" + name;
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        // Uses the attributes found by the listing, which the reset above does not change.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          removeTree(child);
        } else {
          ::DeleteFileW(child.c_str());
        }
      } while (::FindNextFileW(h, &found));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(dir.c_str());
  }

  // Shared by all instances and not atomic, so the folders must be made from one thread.
  static inline int counter_ = 0;
  Path path_;
};

// These texts are compared literally in tests further down, so they must not vary with the
// language of the system.
TEST(WinErrorText, EnglishSystemMessagesWhateverTheSystemLanguage) {
  struct Row {
    int code;
    const char* text;
  };
  const Row rows[] = {
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {17, "The system cannot move the file to a different disk drive."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {112, "There is not enough space on the disk."},
      {145, "The directory is not empty."},
      {183, "Cannot create a file when that file already exists."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(systemErrorText(row.code), row.text);
  }
}

TEST(WinErrorText, OtherCodesComeFromTheSystemWithoutLineBreak) {
  // A code outside the table above. Its text may come in the system's language, so only its form
  // is checked; system messages normally end in a line break, which would split an error line.
  const std::string text = systemErrorText(ERROR_INVALID_FLAGS);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(WinErrorText, LeavesTheLastErrorAlone) {
  ::SetLastError(ERROR_SHARING_VIOLATION);
  (void)systemErrorText(ERROR_FILE_NOT_FOUND);
  (void)systemErrorText(ERROR_INVALID_FLAGS);
  // A caller may word an error first and read GetLastError() afterwards. Both a code from the
  // table and one worded by the system were tried, since the latter needs an API call that could
  // overwrite the value.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

// Both "file" and "path" not found count as kNotFound and a timeout has its own kind; the sharing,
// access and device errors stay kOther, to be told apart by other means.
TEST(WinOsError, NamesOperationAndPathAndSortsKinds) {
  struct Row {
    int code;
    ErrorKind kind;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::kNotFound}, {ERROR_PATH_NOT_FOUND, ErrorKind::kNotFound},
      {ERROR_ACCESS_DENIED, ErrorKind::kOther},     {ERROR_SHARING_VIOLATION, ErrorKind::kOther},
      {ERROR_NOT_SAME_DEVICE, ErrorKind::kOther},   {ERROR_TIMEOUT, ErrorKind::kTimeout},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Error err = osError("open", "C:\\game\\a.bin", row.code);
    EXPECT_EQ(err.message(), "open C:\\game\\a.bin: " + systemErrorText(row.code));
    EXPECT_EQ(err.kind(), row.kind);
  }
}

TEST(WinEnv, MissingFileAndMissingFolderAreNotFound) {
  WinTempDir dir;
  // The folder exists and only the file is missing: Windows reports code 2.
  auto file = defaultEnv().open(dir / "nope", OpenMode::kRead);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + (dir / "nope") + ": The system cannot find the file specified.");
  EXPECT_TRUE(file.error().is(ErrorKind::kNotFound));

  // Here the parent folders are missing too, which gives code 3 with another text. Callers who
  // test for kNotFound need not care which it was.
  auto deeper = defaultEnv().stat(dir / "no/such/file");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message(),
            "stat " + (dir / "no/such/file") + ": The system cannot find the path specified.");
  EXPECT_TRUE(deeper.error().is(ErrorKind::kNotFound));

  Error removed = defaultEnv().remove(dir / "nope");
  EXPECT_TRUE(removed.is(ErrorKind::kNotFound)) << removed.message();
}

TEST(WinEnv, RenameReplacesTheDestination) {
  WinTempDir dir;
  dir.write("a", "new");
  dir.write("b", "old");
  ASSERT_TRUE(defaultEnv().rename(dir / "a", dir / "b").ok());
  EXPECT_EQ(dir.read("b"), "new");
  // The old name must be gone: a rename that copied would leave it behind.
  EXPECT_FALSE(defaultEnv().stat(dir / "a").ok());
}

TEST(WinEnv, FileHeldWithoutSharingIsASharingViolation) {
  WinTempDir dir;
  dir.write("game.bin", "old");
  dir.write("game.bin.part", "new");
  // Share mode 0 denies every other open, even one from this process, and so plays the part of
  // another program that holds the file.
  HANDLE held = ::CreateFileW(apiPath(dir / "game.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string sharing = "The process cannot access the file because it is being used by another process.";
  EXPECT_EQ(defaultEnv().remove(dir / "game.bin").message(), "remove " + (dir / "game.bin") + ": " + sharing);
  // Replacing a file that is held open is refused as a sharing violation or as access denied
  // (Windows and Wine differ); the retrying rename treats both alike.
  const std::string refused = defaultEnv().rename(dir / "game.bin.part", dir / "game.bin").message();
  const std::string prefix = "rename " + (dir / "game.bin.part") + " " + (dir / "game.bin") + ": ";
  EXPECT_TRUE(refused == prefix + sharing || refused == prefix + "Access is denied.") << refused;
  // Our own open shares everything, but the holder shares nothing, and Windows checks both sides.
  auto opened = defaultEnv().open(dir / "game.bin", OpenMode::kRead);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "open " + (dir / "game.bin") + ": " + sharing);
  ::CloseHandle(held);
  // The same rename works once the handle is closed, so the handle was the cause of the refusal,
  // and the failed tries did no harm to either file.
  EXPECT_TRUE(defaultEnv().rename(dir / "game.bin.part", dir / "game.bin").ok());
  EXPECT_EQ(dir.read("game.bin"), "new");
}

TEST(WinEnv, OurOwnOpenFilesDoNotBlockRenameOrRemove) {
  WinTempDir dir;
  dir.write("chunk", "data");
  // kRead opens with FILE_SHARE_DELETE, and Windows asks for that permission when an open file is
  // renamed.
  auto reading = defaultEnv().open(dir / "chunk", OpenMode::kRead);
  ASSERT_TRUE(reading.ok());
  EXPECT_TRUE(defaultEnv().rename(dir / "chunk", dir / "moved").ok());
  // The handle belongs to the file, not to its name, so it is still valid after the move.
  EXPECT_TRUE((*reading)->close().ok());
  EXPECT_EQ(dir.read("moved"), "data");
}

TEST(WinEnv, ReadOnlyAttributeFollowsTheOwnerWriteBit) {
  WinTempDir dir;
  dir.write("f", "x");
  // 0444 lacks the owner's write bit 0200, which is the only bit that setMode looks at on Windows.
  ASSERT_TRUE(defaultEnv().setMode(dir / "f", 0444).ok());
  auto info = defaultEnv().stat(dir / "f");
  ASSERT_TRUE(info.ok());
  // stat builds the mode from the attribute: 0444 when read-only, 0666 otherwise, with 0111 added
  // for folders.
  EXPECT_EQ(info->mode, 0444u);
  EXPECT_FALSE(info->isDir);
  // Asks Windows directly, so that a mistake shared by setMode and stat could not cancel itself
  // out.
  EXPECT_EQ(::GetFileAttributesW(apiPath(dir / "f").c_str()) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // Unlike on POSIX, where the folder's permissions decide, a read-only file cannot be deleted.
  EXPECT_EQ(defaultEnv().remove(dir / "f").message(), "remove " + (dir / "f") + ": Access is denied.");

  // The write bit has to come back before the file can be removed.
  ASSERT_TRUE(defaultEnv().setMode(dir / "f", 0666).ok());
  EXPECT_EQ(defaultEnv().stat(dir / "f")->mode, 0666u);
  EXPECT_TRUE(defaultEnv().remove(dir / "f").ok());
}

TEST(WinEnv, FoldersAreMadeStatedAndRemoved) {
  WinTempDir dir;
  ASSERT_TRUE(ensureDir(defaultEnv(), dir / "a/b/c").ok());
  auto info = defaultEnv().stat(dir / "a/b/c");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->isDir);
  // makeDir is strict about a folder that exists; accepting it is left to ensureDir.
  EXPECT_EQ(defaultEnv().makeDir(dir / "a").message(),
            "mkdir " + (dir / "a") + ": Cannot create a file when that file already exists.");
  // DeleteFileW refuses a folder with "access denied"; remove then tries it as a folder and
  // reports this second, more telling error.
  EXPECT_EQ(defaultEnv().remove(dir / "a").message(), "remove " + (dir / "a") + ": The directory is not empty.");
  // The deepest folder is empty, so the same call removes it.
  EXPECT_TRUE(defaultEnv().remove(dir / "a/b/c").ok());
  EXPECT_FALSE(defaultEnv().stat(dir / "a/b/c").ok());
}

TEST(WinEnv, PathsPastTwoHundredSixtyCharactersWork) {
  WinTempDir dir;
  // Staging paths repeat the game's folder tree below the temporary folder, so they are the
  // longest paths the updater uses.
  std::string rel;
  // Each part has 33 characters with its separator, so eight of them make 264 and pass the classic
  // limit of 260 before the temporary folder and the file name are added.
  for (int i = 0; i < 8; ++i) rel += "folder-with-a-rather-long-name-" + std::to_string(i) + "/";
  const Path folder = dir / rel;
  const Path staged = joinPath(folder, "texture-atlas-0001.pak.part");
  const Path placed = joinPath(folder, "texture-atlas-0001.pak");
  // Makes sure that the test really reaches long paths, however short the temporary folder's path
  // is.
  ASSERT_GT(staged.size(), 300u);

  // From here on the long path goes through one operation after another, in the order of staging a
  // file: folder, write, sync, close, touch, rename. Each one has to convert the path by itself,
  // so a single call that forgot it would fail here.
  ASSERT_TRUE(ensureDir(defaultEnv(), folder).ok());
  auto file = defaultEnv().open(staged, OpenMode::kCreateTruncate);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE((*file)->write("long").ok());
  ASSERT_TRUE((*file)->sync().ok());
  ASSERT_TRUE((*file)->close().ok());
  ASSERT_TRUE(defaultEnv().touch(staged).ok());
  ASSERT_TRUE(defaultEnv().rename(staged, placed).ok());
  auto info = defaultEnv().stat(placed);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 4u);
  EXPECT_EQ(readFile(defaultEnv(), placed).value(), "long");
  ASSERT_TRUE(defaultEnv().setMode(placed, 0444).ok());
  // Undoes the read-only attribute, without which the removal below would be refused.
  ASSERT_TRUE(defaultEnv().setMode(placed, 0666).ok());
  EXPECT_TRUE(defaultEnv().remove(placed).ok());
}

TEST(WinEnv, AppendAddsToTheEnd) {
  WinTempDir dir;
  // The first turn creates the file and the second finds it there. Opening it anew each time shows
  // that kAppend neither truncates nor starts at the beginning.
  for (const char* part : {"one\n", "two\n"}) {
    auto log = defaultEnv().open(dir / "updater_crash.log", OpenMode::kAppend);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->write(part).ok());
    ASSERT_TRUE((*log)->close().ok());
  }
  // The line breaks stay single bytes: nothing turns "\n" into "\r\n" on the way.
  EXPECT_EQ(dir.read("updater_crash.log"), "one\ntwo\n");
}

TEST(WinEnv, NonAsciiNamesRoundTrip) {
  WinTempDir dir;
  // Both a folder and a file name outside ASCII, so that each step of the path is converted, also
  // when the parent is made.
  dir.write("資料/地圖.bin", "地圖");
  auto info = defaultEnv().stat(dir / "資料/地圖.bin");
  ASSERT_TRUE(info.ok());
  // Sizes count UTF-8 bytes, not characters: two characters of three bytes each make 6.
  EXPECT_EQ(info->size, std::string("地圖").size());
  // The name on disk is the UTF-16 form of the UTF-8 name.
  EXPECT_NE(::GetFileAttributesW((apiPath(dir.path()) + L"\\\u8cc7\u6599\\\u5730\u5716.bin").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

TEST(WinText, Utf8ToUtf16AndBack) {
  struct Row {
    std::string utf8;
    std::wstring utf16;
  };
  // The last row, U+1F600, worked out: less 0x10000 it is 0xF600; the upper ten bits 0x3D give
  // 0xD83D and the lower ten bits 0x200 give 0xDE00.
  const std::vector<Row> rows = {
      {"", L""},
      {"zGate.exe", L"zGate.exe"},
      {"更新完成！", L"\u66f4\u65b0\u5b8c\u6210\uff01"},
      {"Update done ✓", L"Update done \u2713"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // above U+FFFF: a surrogate pair
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.utf8);
    EXPECT_EQ(widen(row.utf8), row.utf16);
    // Valid text must come back byte for byte, since paths go to UTF-16 for the API and return
    // from folder listings as UTF-8.
    EXPECT_EQ(narrow(row.utf16), row.utf8);
  }
}

TEST(WinText, InvalidInputBecomesReplacementCharacters) {
  struct Row {
    std::string utf8;
    std::wstring utf16;
  };
  // In these rows each bad byte gives one U+FFFD: two for the sequence cut short, three for the
  // surrogate. The first literal is split because a hex escape takes every hex digit that follows,
  // so "\xffb" would be read as one escape.
  const std::vector<Row> rows = {
      {"a\xff"
       "b",
       L"a\ufffd"
       L"b"},
      {"\xe6\x9b", L"\ufffd\ufffd"},            // cut short
      {"\xc0\xaf", L"\ufffd\ufffd"},            // overlong '/'
      {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},  // an encoded surrogate
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.utf8);
    EXPECT_EQ(widen(row.utf8), row.utf16);
  }
  // The way back has the same rule: half a surrogate pair has no UTF-8 form and becomes U+FFFD,
  // the bytes EF BF BD.
  EXPECT_EQ(narrow(std::wstring(1, static_cast<wchar_t>(0xd800))), "\xef\xbf\xbd");
}

TEST(WinText, TextWithNulCannotBePassedToAnApi) {
  // The length is given because the constructor would otherwise stop at the NUL. An API that takes
  // a terminated string would do the same and act on "a" alone, so the conversion gives nothing
  // instead.
  EXPECT_EQ(widenForApi(std::string("a\0b", 3)), std::nullopt);
  // Empty text is valid and must differ from the refusal above.
  EXPECT_EQ(widenForApi(""), std::wstring());
  EXPECT_EQ(widenForApi("NORV Updater"), std::wstring(L"NORV Updater"));
}

TEST(WinPath, LongFormIsAbsoluteAndResolved) {
  struct Row {
    std::string in;
    std::wstring out;
  };
  // Windows takes a "\\?\" path literally, so slashes, "." and ".." have to be resolved before the
  // prefix is added. A share swaps its two leading backslashes for "UNC\", and a path that already
  // has the prefix stays as it is, so converting twice does no harm.
  const std::vector<Row> rows = {
      {"C:\\game\\data\\a.bin", L"\\\\?\\C:\\game\\data\\a.bin"},
      {"C:/game/data/a.bin", L"\\\\?\\C:\\game\\data\\a.bin"},
      {"C:\\game\\.\\tmp\\..\\a.bin", L"\\\\?\\C:\\game\\a.bin"},
      {"\\\\server\\share\\a.bin", L"\\\\?\\UNC\\server\\share\\a.bin"},
      {"\\\\?\\C:\\already\\long", L"\\\\?\\C:\\already\\long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(apiPath(row.in), row.out);
  }
  // The way back, for paths shown to people or given to programs that do not know the prefix; a
  // path without it passes unchanged.
  EXPECT_EQ(withoutLongPrefix(L"\\\\?\\C:\\game"), L"C:\\game");
  EXPECT_EQ(withoutLongPrefix(L"\\\\?\\UNC\\server\\share"), L"\\\\server\\share");
  EXPECT_EQ(withoutLongPrefix(L"C:\\game"), L"C:\\game");
}

TEST(WinPath, RelativePathsStartAtTheWorkingFolder) {
  wchar_t cwd[MAX_PATH + 1];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  ASSERT_GT(n, 0u);
  // n is the length without the terminating NUL.
  std::wstring expected = L"\\\\?\\" + std::wstring(cwd, n);
  // The root of a drive, such as "C:\", already ends in a backslash; other folders do not.
  if (expected.back() != L'\\') expected += L'\\';
  EXPECT_EQ(apiPath("updater_crash.log"), expected + L"updater_crash.log");
  EXPECT_EQ(pathSeparator(), '\\');
  // Both separators are understood on input, while toHostPath writes only backslashes.
  EXPECT_TRUE(isPathSeparator('/'));
  EXPECT_TRUE(isPathSeparator('\\'));
  EXPECT_EQ(toHostPath("data/map/a.bin"), "data\\map\\a.bin");
}

TEST(WinClock, UtcBreakdown) {
  struct Row {
    std::time_t when;
    // Counted as in std::tm: years from 1900, months and days of the year from 0, weekdays from
    // Sunday as 0. So 124, 1, 29 is 29 February 2024.
    int year, month, day, hour, minute, second, weekday, yearday;
  };
  // The second and third rows are one second apart and cross the end of a leap day: day of the
  // year 59 (31 + 28) turns to 60. The last row is a common year's last day, 364.
  const Row rows[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},
      {1709251199, 124, 1, 29, 23, 59, 59, 4, 59},  // 2024-02-29T23:59:59Z, a leap day
      {1709251200, 124, 2, 1, 0, 0, 0, 5, 60},      // 2024-03-01T00:00:00Z
      {1798675200, 126, 11, 31, 0, 0, 0, 4, 364},   // 2026-12-31T00:00:00Z
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    const std::tm tm = utcCalendarTime(row.when);
    EXPECT_EQ(tm.tm_year, row.year);
    EXPECT_EQ(tm.tm_mon, row.month);
    EXPECT_EQ(tm.tm_mday, row.day);
    EXPECT_EQ(tm.tm_hour, row.hour);
    EXPECT_EQ(tm.tm_min, row.minute);
    EXPECT_EQ(tm.tm_sec, row.second);
    EXPECT_EQ(tm.tm_wday, row.weekday);
    EXPECT_EQ(tm.tm_yday, row.yearday);
  }
}

TEST(WinClock, LocalTimeFollowsTheSystemZone) {
  TIME_ZONE_INFORMATION zone;
  ::GetTimeZoneInformation(&zone);
  // A month here means that the zone changes its clocks; the offset would then depend on the date,
  // and Bias alone would not give it.
  if (zone.StandardDate.wMonth != 0) GTEST_SKIP() << "the zone has daylight saving time; run with a fixed zone";
  const std::time_t when = 1798675200;                                          // 2026-12-31T00:00:00Z
  // Bias is in minutes. At UTC+8 it is -480, so 28800 seconds are added and midnight becomes
  // 08:00; at UTC-5 it is 300 and the result is 19:00 on the day before.
  const std::time_t shifted = when - static_cast<std::time_t>(zone.Bias) * 60;  // Bias: UTC = local + Bias
  const std::tm local = localCalendarTime(when);
  // Reading the shifted time as UTC gives the local clock without using the function under test.
  const std::tm expected = utcCalendarTime(shifted);
  EXPECT_EQ(local.tm_year, expected.tm_year);
  // Compared along with the hour because the shift may cross midnight: at UTC-5 the day of the
  // year is 363, not 364.
  EXPECT_EQ(local.tm_yday, expected.tm_yday);
  EXPECT_EQ(local.tm_hour, expected.tm_hour);
  EXPECT_EQ(local.tm_min, expected.tm_min);
  EXPECT_EQ(local.tm_sec, expected.tm_sec);
}

}  // namespace
}  // namespace norv

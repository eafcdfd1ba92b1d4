// The Windows host services, run under Wine or Windows: the process's folders, the
// compatibility-layers key and stack traces.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/env.h"
#include "common/wide_win.h"
#include "host/compat_flag.h"
#include "host/console.h"
#include "host/fault.h"
#include "host/message_box.h"
#include "host/process.h"

namespace norv {
namespace {

// The text checks alone could pass on a made-up path, so stat() also has to find a file there.
// Both separators are backslashes and the long-path prefix is gone, because executablePath()
// passes the name through withoutLongPrefix().
TEST(WinProcess, ExecutablePathIsTheRunningProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(exe->ends_with("\\host_win_test.exe")) << *exe;
  EXPECT_FALSE(exe->starts_with("\\\\?\\")) << *exe;
  EXPECT_TRUE(defaultEnv().stat(*exe).ok());
}

// The working folder belongs to the whole process, so it is noted first and set back in the last
// step, which lets later tests in the same process start from the same place.
TEST(WinProcess, WorkingFolderChangesAndRelativePathsFollowIt) {
  auto start = currentDir();
  ASSERT_TRUE(start.ok());
  const Path temp = systemTempDir();
  ASSERT_TRUE(changeDir(temp).ok());
  auto now = currentDir();
  ASSERT_TRUE(now.ok());
  // The two texts can be compared as they are because systemTempDir() drops the trailing
  // backslash, and Windows reports the working folder without one unless it is a drive's root.
  EXPECT_EQ(*now, temp);
  auto abs = absolutePath("zGate.exe");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, temp + "\\zGate.exe");
  // A path with a drive and root does not use the working folder. GetFullPathNameW works on the
  // text alone, so the "." goes away whether or not C:\game exists.
  EXPECT_EQ(absolutePath("C:\\game\\.\\zGate.exe").value(), "C:\\game\\zGate.exe");

  // A failed change must name the folder asked for and leave the working folder where it was.
  Error err = changeDir(temp + "\\no-such-folder");
  EXPECT_EQ(err.message(), "chdir " + temp + "\\no-such-folder: The system cannot find the file specified.");
  EXPECT_EQ(currentDir().value(), temp);
  ASSERT_TRUE(changeDir(*start).ok());
}

TEST(WinProcess, TempFolderIsTheSystemsWithoutTrailingSeparator) {
  wchar_t raw[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, raw);
  ASSERT_GT(n, 0u);
  std::wstring expected(raw, n);
  // The same rule as in systemTempDir(), applied to the raw API result: "C:\Temp\" loses its last
  // character, while "C:\" has exactly 3 and keeps it.
  if (expected.size() > 3 && expected.back() == L'\\') expected.pop_back();
  EXPECT_EQ(systemTempDir(), narrow(expected));
  auto info = defaultEnv().stat(systemTempDir());
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->isDir);
}

// Sets up and removes one value under the compatibility-layers key with the plain registry API,
// so that the tests check the key through a second path.
class LayersValue {
 public:
  // Removing the value here as well as in the destructor gives a test a clean start even when an
  // earlier run ended before its clean-up. Removing a value that does not exist merely returns an
  // error, which is ignored.
  explicit LayersValue(std::wstring name) : name_(std::move(name)) { remove(); }
  ~LayersValue() { remove(); }
  // `size` counts bytes, and exactly those bytes are stored. A string gets a terminating NUL only
  // when `size` covers it, which lets a test store one without.
  void set(DWORD type, const void* data, DWORD size) {
    HKEY key = open();
    ASSERT_EQ(::RegSetValueExW(key, name_.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  // The terminating NUL is stored too: for two characters the size is (2 + 1) * 2 = 6 bytes.
  void setString(DWORD type, const std::wstring& text) {
    set(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // The value's type and text as stored.
  std::pair<DWORD, std::wstring> get() {
    HKEY key = open();
    DWORD type = 0;
    wchar_t buf[512] = {};
    // One character of the zero-filled buffer is held back: the query may fill 1022 of the 1024
    // bytes, so `buf` ends in a NUL even if the stored text has none.
    DWORD size = sizeof buf - sizeof(wchar_t);
    LONG rc = ::RegQueryValueExW(key, name_.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(key);
    // Any failed query gives this pair, including one for a value longer than the 1022 bytes
    // offered above.
    if (rc != ERROR_SUCCESS) return {REG_NONE, L"<missing>"};
    return {type, std::wstring(buf)};
  }
  std::string name() const { return narrow(name_); }

 private:
  // Opens the key, or creates it for a user who has none yet. The caller owns the handle and
  // closes it.
  static HKEY open() {
    HKEY key = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
  }
  void remove() {
    HKEY key = open();
    ::RegDeleteValueW(key, name_.c_str());
    ::RegCloseKey(key);
  }
  std::wstring name_;
};

// The process id keeps test runs that overlap from sharing a value. The space and the two
// characters outside ASCII take the name through the UTF-8 and UTF-16 conversions; it is just a
// value name, so no such file is needed.
std::wstring testValueName() {
  return L"C:\\norv-host-test-" + std::to_wstring(::GetCurrentProcessId()) + L"\\zGate \u66f4\u65b0.exe";
}

TEST(WinLayersKey, WritesPlainStringsThatReadBack) {
  LayersValue value(testValueName());
  auto key = openLayersKey();
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_TRUE((*key)->writeString(value.name(), "~ 16BITCOLOR 更新").ok());
  // Comparing the pair checks the stored type along with the text, which a read through the same
  // key object could not show.
  EXPECT_EQ(value.get(), std::make_pair(static_cast<DWORD>(REG_SZ), std::wstring(L"~ 16BITCOLOR \u66f4\u65b0")));
  auto read = (*key)->readString(value.name());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "~ 16BITCOLOR 更新");
}

// One value is overwritten from step to step, each write replacing both type and data, so the
// order of the steps matters only for the first, which needs the value to be absent.
TEST(WinLayersKey, ReadsStringTypesOnlyUpToTheirFirstNul) {
  LayersValue value(testValueName());
  auto key = openLayersKey();
  ASSERT_TRUE(key.ok());

  auto missing = (*key)->readString(value.name());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "read registry value " + value.name() + ": The system cannot find the file specified.");

  // The percent signs come back as stored: the reader accepts this type but does not expand
  // variables.
  value.setString(REG_EXPAND_SZ, L"%WINXPSP3%");
  EXPECT_EQ((*key)->readString(value.name()).value(), "%WINXPSP3%");

  // The array is 13 characters long, 5 + NUL + 6 + NUL, and sizeof passes all 26 bytes, so the
  // hidden part really is in the registry when the reader stops at "WIN98".
  const wchar_t withNul[] = L"WIN98\0HIDDEN";
  value.set(REG_SZ, withNul, sizeof withNul);
  EXPECT_EQ((*key)->readString(value.name()).value(), "WIN98");

  const DWORD number = 16;
  value.set(REG_DWORD, &number, sizeof number);
  auto notString = (*key)->readString(value.name());
  ASSERT_FALSE(notString.ok());
  EXPECT_EQ(notString.error().message(), "read registry value " + value.name() + ": not a string value");

  // Stored without a terminating NUL, as other programs sometimes write it.
  value.set(REG_SZ, L"RUNASADMIN", 10 * sizeof(wchar_t));
  EXPECT_EQ((*key)->readString(value.name()).value(), "RUNASADMIN");

  // An empty string is a value that exists: the read succeeds, unlike the read of the missing
  // value above.
  value.setString(REG_SZ, L"");
  EXPECT_EQ((*key)->readString(value.name()).value(), "");
}

TEST(WinLayersKey, LongValuesReadWhole) {
  LayersValue value(testValueName());
  auto key = openLayersKey();
  ASSERT_TRUE(key.ok());
  // 3000 characters take 6000 bytes in the registry. That is more than LayersValue::get() can
  // hold, so the text is read back through the key itself.
  const std::string words(3000, 'W');
  ASSERT_TRUE((*key)->writeString(value.name(), words).ok());
  EXPECT_EQ((*key)->readString(value.name()).value(), words);
}

TEST(WinConsole, CodePagesBecomeUtf8) {
  // The suite runs with pipes for standard output; give the process a console of its own.
  if (::GetConsoleWindow() == nullptr && !::AllocConsole()) GTEST_SKIP() << "no console can be made here";
  ::SetConsoleOutputCP(437);
  ::SetConsoleCP(437);
  // Both code pages were set to 437 just before, so finding 65001, which is UTF-8, afterwards
  // shows that this call changed input and output alike.
  setupConsole();
  EXPECT_EQ(::GetConsoleOutputCP(), 65001u);
  EXPECT_EQ(::GetConsoleCP(), 65001u);
}

TEST(WinMessageBox, ReturnsWithoutADesktopWhateverTheText) {
  // Without a display the box cannot be shown and the call returns at once; texts that cannot be
  // passed whole (a NUL byte) or are not valid UTF-8 must not stop it either.
  messageBox("NORV Updater", "更新完成！", kMessageBoxPlain);
  // The length is given because a std::string made from the literal alone would end at the NUL:
  // "Updater", the NUL and "Error" make 7 + 1 + 5 = 13 bytes.
  messageBox(std::string("Updater\0Error", 13), "bad \xff text", kMessageBoxError);
  messageBox("", "", 0);
  // messageBox() returns nothing to compare, so getting here is the result.
  SUCCEED();
}

// Kept out of line so that it has a frame of its own for the trace to name.
__attribute__((noinline)) std::string traceFromHere() { return captureStackTrace(); }

TEST(WinFault, StackTraceNamesTheCallers) {
  const std::string trace = traceFromHere();
  EXPECT_NE(trace.find("norv::(anonymous namespace)::traceFromHere"), std::string::npos) << trace;
  EXPECT_NE(trace.find("WinFault_StackTraceNamesTheCallers_Test::TestBody()+0x"), std::string::npos) << trace;
  EXPECT_NE(trace.find("(host_win_test.exe)"), std::string::npos) << trace;
  // The capturing function must leave its own frame out, so that a reader of the trace begins at
  // the code that asked for it.
  EXPECT_EQ(trace.find("captureStackTrace"), std::string::npos) << "starts at the caller:\n" << trace;
}

}  // namespace
}  // namespace norv

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/sha256_lanes.h"
#include "driver/crash_log.h"
#include "driver/file_check.h"
#include "driver/install.h"
#include "driver/run.h"
#include "driver/run_lock.h"
#include "driver/work_areas.h"
#include "host/compat_flag.h"
#include "release/chunk_cache.h"
#include "release/chunking.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"
#include "testing/wrapping_env.h"

namespace norv {
namespace {

using testkit::FaultEnv;
using testkit::Op;
using testkit::TempDir;
using testkit::WrappingEnv;

TEST(CrashLog, TimestampFormats) {
  // The offset shifts the clock reading and is then written behind it: 04:09:46 less 3 h 30 min is
  // 00:39:46. The zones with 30 and 45 minutes check that the minutes of an offset are not lost.
  struct Case {
    std::time_t when;
    long offset;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797307786, 0, "2026-12-15T04:09:46Z"},
      {1797307786, 8 * 3600, "2026-12-15T12:09:46+08:00"},
      {1797307786, -(3 * 3600 + 1800), "2026-12-15T00:39:46-03:30"},
      {1797307786, 5 * 3600 + 2700, "2026-12-15T09:54:46+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatLogTimestamp(c.when, c.offset), c.want);
  }
}

TEST(CrashLog, LocalOffsetFollowsTZ) {
  const char* old = std::getenv("TZ");
  // Copied at once, because a later setenv may change or free the text that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(localUtcOffset(1797307786), 0);
  // POSIX writes the sign of TZ the other way round: CST-8 lies eight hours east of UTC, and
  // NST+3:30 three and a half hours west.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(localUtcOffset(1797307786), 8 * 3600);
  setenv("TZ", "NST+3:30", 1);
  tzset();
  EXPECT_EQ(localUtcOffset(1797307786), -(3 * 3600 + 1800));
  // A failed EXPECT does not end the test, so the old zone comes back for the tests that follow in
  // this process.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(CrashLog, AppendsEntriesOldestFirst) {
  TempDir dir;
  writeErrorLog(defaultEnv(), dir / "updater_crash.log", "Update failed: one");
  writeErrorLog(defaultEnv(), dir / "updater_crash.log", "Update failed: two");
  const std::string log = dir.read("updater_crash.log");
  // "<timestamp>\nUpdate failed: one\n\n<timestamp>\nUpdate failed: two\n\n"
  const size_t first = log.find("\nUpdate failed: one\n\n");
  const size_t second = log.find("\nUpdate failed: two\n\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(log.size(), second + std::string("\nUpdate failed: two\n\n").size());
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], 'T');
  auto info = defaultEnv().stat(dir / "updater_crash.log");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0644u);
}

TEST(CrashLog, UnopenableLogIsSilent) {
  TempDir dir;
  dir.write("updater_crash.log/keep", "");  // a folder that bears the log's name
  writeErrorLog(defaultEnv(), dir / "updater_crash.log", "Update failed: x");
  EXPECT_EQ(dir.read("updater_crash.log/keep"), "");
}

TEST(CompatLayer, DecisionTable) {
  // The read field is what the lookup of the stored value gave, and a write of nullopt means that
  // nothing is to be stored. The flag is looked for as plain text with its letter case, so
  // X16BITCOLORS counts as present and 16bitcolor does not. A value of white space alone is
  // replaced, while other text is kept and gets a space and the flag: " RUNASADMIN " ends up with
  // two spaces before it.
  struct Case {
    const char* name;
    Result<std::string> read;
    std::optional<std::string> write;
    const char* line;
  };
  const char* kApplied = "Applied 16BITCOLOR to zGate.exe.";
  const char* kAppend = "Applied 16BITCOLOR to zGate.exe (append).";
  const char* kAlready = "zGate.exe compatibility already includes 16BITCOLOR";
  std::vector<Case> cases = {
      {"missing value", Error::make("no such value"), "16BITCOLOR", kApplied},
      {"present", std::string("~ 16BITCOLOR"), std::nullopt, kAlready},
      {"inside a longer word", std::string("X16BITCOLORS"), std::nullopt, kAlready},
      {"lower case does not count", std::string("16bitcolor"), "16bitcolor 16BITCOLOR", kAppend},
      {"empty", std::string(""), "16BITCOLOR", kAppend},
      {"only white space", std::string(" \t\u3000 "), "16BITCOLOR", kAppend},
      {"other words kept untrimmed", std::string(" RUNASADMIN "), " RUNASADMIN  16BITCOLOR", kAppend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompatDecision d = decideCompatLayer(c.read);
    EXPECT_EQ(d.write, c.write);
    EXPECT_EQ(d.line, c.line);
  }
}

TEST(WorkAreas, UnderTempFolder) {
  const WorkAreas areas = workAreasUnder("/var/tmp");
  EXPECT_EQ(areas.tempRoot, "/var/tmp/norv-updater");
  EXPECT_EQ(areas.cacheDir, "/var/tmp/norv-updater/cache/chunks");
  EXPECT_EQ(areas.stageDir, "/var/tmp/norv-updater/staging");
}

TEST(FileSelection, ComparesDigestsAndSkipsOwnFiles) {
  TempDir dir;
  dir.write("same.txt", "abc");
  dir.write("other.txt", "xyz");
  dir.write("updater.exe", "old");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Manifest m;
  // same.txt matches its digest and is left out. other.txt has the listed length too, so only its
  // content tells it apart, and a missing file counts as different. The _Self entry and the
  // updater are passed over although neither matches what is on disk.
  m.Files = {{"same.txt", 3, abc, {}, ""},
             {"other.txt", 3, abc, {}, ""},
             {"missing/new.txt", 3, abc, {}, ""},
             {"_Self/x.dll", 1, abc, {}, ""},
             {"updater.exe", 1, abc, {}, ""},
             {"SAME.txt", 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", {}, ""}};
  // The record spells the name Updater.exe and the list updater.exe: the letter case must not
  // matter.
  m.Self = SelfInfo{"1", "Updater.exe", "", 0};
  auto needs = selectDifferingFiles(defaultEnv(), m, dir.path());
  ASSERT_TRUE(needs.ok());
  std::vector<std::string> paths;
  for (const auto& fe : *needs) paths.push_back(fe.Path);
  // SAME.txt does not exist on a case-sensitive file system and its digest is in capitals anyway.
  EXPECT_EQ(paths, (std::vector<std::string>{"other.txt", "missing/new.txt", "SAME.txt"}));

  m.Self.reset();
  needs = selectDifferingFiles(defaultEnv(), m, dir.path());
  ASSERT_TRUE(needs.ok());
  EXPECT_EQ(needs->size(), 4u);  // updater.exe is compared once there is no self record
}

TEST(FileSelection, TheRunningUpdaterIsNeverReplacedWhateverItsName) {
  TempDir dir;
  dir.write("norv-updater", "the running program");
  // A hard link gives the running program a second name with the same FileId, so the check must go
  // by identity and not by name.
  ASSERT_EQ(::link((dir / "norv-updater").c_str(), (dir / "tools.bin").c_str()), 0);
  dir.write("other.bin", "another file");
  const FileId self = defaultEnv().fileId(dir / "norv-updater").value();
  Manifest m;
  // No file has the digest 00, so each of these would be chosen; tools.bin is missing from the
  // result only because of its identity.
  m.Files = {{"tools.bin", 1, "00", {}, ""}, {"other.bin", 1, "00", {}, ""}, {"new.bin", 1, "00", {}, ""}};
  auto needs = selectDifferingFiles(defaultEnv(), m, dir.path(), self);
  ASSERT_TRUE(needs.ok());
  std::vector<std::string> paths;
  for (const auto& fe : *needs) paths.push_back(fe.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"other.bin", "new.bin"}));
}

TEST(FileCheck, ManyThreadsGiveTheAnswersOfOne) {
  TempDir dir;
  std::vector<FileToCheck> files;
  std::vector<bool> want;
  auto add = [&](const std::string& rel, const DigestText* listed, bool matches, uint64_t size) {
    files.push_back(FileToCheck{dir / rel, listed, size});
    want.push_back(matches);
  };
  // Keeps the digest texts where `files` points at them.
  std::deque<DigestText> digests;
  auto digestOf = [&](const std::string& content) -> const DigestText* {
    digests.emplace_back(sha256Hex(content));
    return &digests.back();
  };
  const std::string big(5 * kReadAheadBlockSize + 123, 'b');  // read ahead
  const std::string small(kHashBufferSize - 1, 's');          // read on the thread itself
  dir.write("big.bin", big);
  dir.write("small.bin", small);
  dir.write("empty.bin", "");
  dir.write("other.bin", "other");
  dir.write("unreadable.bin", "x");
  ASSERT_TRUE(ensureDir(defaultEnv(), dir / "a-folder").ok());
  add("big.bin", digestOf(big), true, big.size());
  add("small.bin", digestOf(small), true, small.size());
  add("empty.bin", digestOf(""), true, 0);
  add("other.bin", digestOf("something else"), false, 5);
  add("missing.bin", digestOf("x"), false, 1);
  add("a-folder", digestOf(""), false, 0);
  add("big.bin", digestOf(big + "!"), false, 0);  // a wrong size hint changes nothing
  std::string upper = sha256Hex(small);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  digests.emplace_back(upper);
  add("small.bin", &digests.back(), false, small.size());  // capitals never match
  for (int i = 0; i < 1000; ++i) {
    const std::string rel = "many/f" + std::to_string(i);
    const std::string content = std::to_string(i * 7919);
    dir.write(rel, content);
    add(rel, digestOf(i % 3 == 0 ? content + "?" : content), i % 3 != 0, content.size());
  }
  FaultEnv env(defaultEnv());
  env.fail(Op::kOpen, dir / "unreadable.bin", "open unreadable.bin: permission denied");
  add("unreadable.bin", digestOf("x"), false, 1);
  // Opens, then fails to read: its lane is given up while the others go on.
  const std::string broken(3 * kHashBufferSize, 'e');
  dir.write("read-error.bin", broken);
  env.fail(Op::kRead, dir / "read-error.bin", "read read-error.bin: I/O error");
  add("read-error.bin", digestOf(broken), false, broken.size());

  for (bool lanes : {false, true}) {
    for (unsigned workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(lanes ? "in lanes, " : "one at a time, ") + std::to_string(workers) + " workers");
      CheckOptions options;
      options.workers = workers;
      options.lanes = lanes;
      std::vector<int> told(files.size(), 0);
      options.onDiffers = [&](size_t index, const FileVerdict& verdict) {
        ++told[index];
        EXPECT_FALSE(verdict.same) << index;
        const Path& path = files[index].path;
        const bool unreadable = path == dir / "missing.bin" || path == dir / "a-folder" ||
                                path == dir / "unreadable.bin" || path == dir / "read-error.bin";
        EXPECT_EQ(verdict.read, !unreadable) << index;
      };
      EXPECT_EQ(checkFiles(env, files, options).same, want);
      // Each differing file told once, before the check returns; no matching file.
      for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(told[i], want[i] ? 0 : 1) << i;
    }
  }
  EXPECT_EQ(env.openFiles(), 0);
}

TEST(FileCheck, CutsInTheSameReadTheFilesWhoseSizeChanged) {
  TempDir dir;
  std::string big(9 * kReadAheadBlockSize + 333, '\0');  // read ahead on a second thread
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string small = big.substr(5000, 70000);
  dir.write("big.bin", big);
  dir.write("small.bin", small);
  dir.write("same-size.bin", small);
  const DigestText other = sha256Hex("other");
  const DigestText smallDigest = sha256Hex(small);
  const std::vector<FileToCheck> files = {
      {dir / "big.bin", &other, big.size() + 1},       // size changed: cut
      {dir / "small.bin", &other, 1},                  // size changed: cut
      {dir / "same-size.bin", &other, small.size()},   // same size: not cut
      {dir / "small.bin", &smallDigest, 12},           // matches though its listed size is wrong
  };
  const ChunkLimits limits{4096, 16384, 65536};
  auto lengthsOf = [&](const std::string& data) {
    std::vector<uint32_t> out;
    for (size_t len : chunkLengths(data, limits)) out.push_back(static_cast<uint32_t>(len));
    return out;
  };
  for (bool lanes : {false, true}) {
    for (unsigned workers : {1u, 2u}) {
      SCOPED_TRACE(std::string(lanes ? "in lanes, " : "one at a time, ") + std::to_string(workers) + " workers");
      CheckOptions options;
      options.cutWhenSizeDiffers = limits;
      options.workers = workers;
      options.lanes = lanes;
      FaultEnv env(defaultEnv());
      std::map<size_t, std::vector<uint32_t>> told;
      options.onDiffers = [&](size_t index, const FileVerdict& verdict) {
        if (verdict.pieces != nullptr) told[index] = *verdict.pieces;
      };
      const CheckedFiles checked = checkFiles(env, files, options);
      EXPECT_EQ(checked.same, (std::vector<bool>{false, false, false, true}));
      EXPECT_EQ(told, checked.pieces);
      EXPECT_EQ(checked.pieces, (std::map<size_t, std::vector<uint32_t>>{{0, lengthsOf(big)}, {1, lengthsOf(small)}}));
      EXPECT_EQ(env.bytesRead(dir / "big.bin"), big.size());  // one read for both
    }
  }
}

TEST(FileCheck, OpensTheLargeFilesFirstAndTheSmallOnesInTheOrderGiven) {
  TempDir dir;
  const DigestText digest = sha256Hex("x");
  // The listed size alone decides the order; the files themselves are one byte each.
  const std::vector<std::pair<std::string, uint64_t>> listed = {
      {"a", 10}, {"b", 2 * kHashBufferSize}, {"c", 0}, {"d", 3 * kHashBufferSize},
      {"e", kHashBufferSize}, {"f", kHashBufferSize - 1}, {"g", 2 * kHashBufferSize},
  };
  std::vector<FileToCheck> files;
  for (const auto& [name, size] : listed) {
    dir.write(name, "x");
    files.push_back(FileToCheck{dir / name, &digest, size});
  }
  struct OpenLog : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
      opened.push_back(path);
      return EnvWrapper::open(path, mode);
    }
    std::vector<Path> opened;
  };
  std::vector<Path> want;
  for (const char* name : {"d", "b", "g", "e", "a", "c", "f"}) want.push_back(dir / name);
  for (bool lanes : {false, true}) {
    SCOPED_TRACE(lanes ? "in lanes" : "one at a time");
    OpenLog env(defaultEnv());
    CheckOptions options;
    options.workers = 1;
    options.lanes = lanes;
    EXPECT_EQ(checkFiles(env, files, options).same, std::vector<bool>(files.size(), true));
    EXPECT_EQ(env.opened, want);
  }
}

// A large file is read ahead on a thread of its own only while a core would otherwise be idle.
TEST(FileCheck, ReadsALargeFileAheadOnlyWithACoreToSpare) {
  TempDir dir;
  const std::string content(kReadAheadMinBytes, 'r');
  dir.write("big", content);
  const DigestText digest = sha256Hex(content);
  const std::string smallContent(kHashBufferSize, 's');  // never read ahead
  dir.write("small", smallContent);
  const DigestText smallDigest = sha256Hex(smallContent);
  // Whether any read of a file came from another thread than the one that opened it.
  struct Logged : FileWrapper {
    Logged(std::unique_ptr<File> inner, std::atomic<bool>& elsewhere)
        : FileWrapper(std::move(inner)), elsewhere_(elsewhere), opener_(std::this_thread::get_id()) {}
    Result<size_t> read(std::span<char> buf) override {
      if (std::this_thread::get_id() != opener_) elsewhere_ = true;
      return FileWrapper::read(buf);
    }
    std::atomic<bool>& elsewhere_;
    const std::thread::id opener_;
  };
  struct Case {
    unsigned cores;
    unsigned workers;
    bool alsoSmall;         // a small file after the large one, for another worker to take
    bool readAhead;         // one file at a time
    bool readAheadInLanes;  // several files at a time, where the CPU hashes lanes
  };
  const Case cases[] = {
      {1, 1, false, false, false},
      {2, 1, false, true, true},
      // No other worker to take the small file: a core stays idle. In lanes the one worker hashes
      // both files at once, and a file hashed beside another is never read ahead.
      {2, 1, true, true, false},
      {2, 2, true, false, false},  // the other worker takes it, even if it starts after the first file
  };
  for (const Case& c : cases) {
    for (bool lanes : {false, true}) {
      SCOPED_TRACE("cores " + std::to_string(c.cores) + ", workers " + std::to_string(c.workers) +
                   (c.alsoSmall ? ", and a small file" : "") + (lanes ? ", in lanes" : ""));
      std::atomic<bool> elsewhere{false};
      WrappingEnv env(defaultEnv(), [&](std::unique_ptr<File> file) -> std::unique_ptr<File> {
        return std::make_unique<Logged>(std::move(file), elsewhere);
      });
      CheckOptions options;
      options.workers = c.workers;
      options.cores = c.cores;
      options.lanes = lanes;
      std::vector<FileToCheck> files = {FileToCheck{dir / "big", &digest, content.size()}};
      if (c.alsoSmall) files.push_back(FileToCheck{dir / "small", &smallDigest, smallContent.size()});
      EXPECT_EQ(checkFiles(env, files, options).same, std::vector<bool>(files.size(), true));
      const bool inLanes = lanes && Sha256Lanes::available();
      EXPECT_EQ(elsewhere.load(), inLanes ? c.readAheadInLanes : c.readAhead);
    }
  }
}

// In lanes a thread holds several files at once, but never while another thread could take one
// of them: two files on two workers are each held alone, whoever takes them.
TEST(FileCheck, InLanesAThreadHoldsSeveralFilesOnlyWhenTheOthersHaveTheirShare) {
  if (!Sha256Lanes::available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  TempDir dir;
  const std::string content(4 * kHashBufferSize, 'h');
  dir.write("f", content);
  const DigestText digest = sha256Hex(content);
  // The most files that one thread held open at once.
  struct HeldLog {
    void change(int by) {
      std::lock_guard lock(mu);
      const int now = held[std::this_thread::get_id()] += by;
      most = std::max(most, now);
    }
    std::mutex mu;
    std::map<std::thread::id, int> held;
    int most = 0;
  };
  struct Held : FileWrapper {
    Held(std::unique_ptr<File> inner, HeldLog& log) : FileWrapper(std::move(inner)), log_(log) { log_.change(+1); }
    ~Held() override { log_.change(-1); }
    HeldLog& log_;
  };
  struct Case {
    unsigned workers;
    size_t files;
    int most;
  };
  const Case cases[] = {{1, 5, 3}, {2, 2, 1}, {2, 8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files on " + std::to_string(c.workers) + " workers");
    HeldLog log;
    WrappingEnv env(defaultEnv(), [&](std::unique_ptr<File> file) -> std::unique_ptr<File> {
      return std::make_unique<Held>(std::move(file), log);
    });
    CheckOptions options;
    options.workers = c.workers;
    const std::vector<FileToCheck> files(c.files, FileToCheck{dir / "f", &digest, content.size()});
    EXPECT_EQ(checkFiles(env, files, options).same, std::vector<bool>(files.size(), true));
    EXPECT_EQ(log.most, c.most);
  }
}

TEST(FileCheck, ReportsProgressWhileItRuns) {
  TempDir dir;
  const std::string content(3 * kHashBufferSize, 'p');
  dir.write("f", content);
  const DigestText digest = sha256Hex(content);
  // Every open waits a little, so that the check outlasts a few progress ticks.
  struct SlowEnv : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    Result<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return EnvWrapper::open(path, mode);
    }
  } env(defaultEnv());
  // Eight opens of 30 ms shared by two workers take about 120 ms, room for some ten reports at 10
  // ms apart. All entries name the same file.
  std::vector<FileToCheck> files(8, FileToCheck{dir / "f", &digest, content.size()});
  std::vector<CheckProgress> seen;
  CheckOptions options;
  options.workers = 2;
  options.every = std::chrono::milliseconds(10);
  options.onProgress = [&](const CheckProgress& p) { seen.push_back(p); };
  EXPECT_EQ(checkFiles(env, files, options).same, std::vector<bool>(8, true));
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].done, seen[i].done);
    EXPECT_LE(seen[i - 1].bytes, seen[i].bytes);
  }
  EXPECT_EQ(seen.back().total, 8u);
  // The last report may come before the end, so the bytes are bounded and not compared for
  // equality.
  EXPECT_LE(seen.back().bytes, 8 * content.size());
}

TEST(FileCheck, ProgressLineShowsCountAndRate) {
  using std::chrono::milliseconds;
  // The rate is bytes over elapsed time, 45.6 MB in 2 s being 22.8 MB/s, and no elapsed time gives
  // 0.0 instead of a division by zero.
  EXPECT_EQ(formatCheckProgress({1234, 5678, 2'100'000'000, milliseconds(1000)}),
            "Checking files: 1234/5678 (2.1 GB/s)");
  EXPECT_EQ(formatCheckProgress({3, 10, 45'600'000, milliseconds(2000)}), "Checking files: 3/10 (22.8 MB/s)");
  EXPECT_EQ(formatCheckProgress({0, 10, 0, milliseconds(0)}), "Checking files: 0/10 (0.0 B/s)");
}

TEST(LocalChunkReuse, ProgressLineShowsMegabytesReadOfTheTotalAndRate) {
  using std::chrono::milliseconds;
  // Whole megabytes read, the total rounded up: the line never shows the end before it is there.
  EXPECT_EQ(formatReuseProgress({312'400'000, 618'600'000, milliseconds(500)}),
            "Reusing local chunks: 312/619 MB (624.8 MB/s)");
  // 999,999 bytes are not yet a whole megabyte and show as 0, while one byte over a megabyte in
  // the total shows as 2. The rate, 499,999.5 bytes a second, rounds to 500.0 kB/s.
  EXPECT_EQ(formatReuseProgress({999'999, 1'000'001, milliseconds(2000)}), "Reusing local chunks: 0/2 MB (500.0 kB/s)");
  EXPECT_EQ(formatReuseProgress({0, 0, milliseconds(0)}), "Reusing local chunks: 0/0 MB (0.0 B/s)");
}

TEST(FileSelection, UnsafePathRefusesTheManifest) {
  Manifest m;
  m.Files = {{"ok.txt", 0, "00", {}, ""}, {"../evil", 0, "00", {}, ""}};
  auto needs = selectDifferingFiles(defaultEnv(), m, "/nonexistent");
  ASSERT_FALSE(needs.ok());
  EXPECT_EQ(needs.error().message(), "unsafe file path in manifest: \"../evil\"");
}

TEST(ChunkCollection, AnswerLimitIsTheLargestListedSize) {
  std::vector<FileEntry> needs = {
      {"a", 0, "x", {{"aa11", 100}, {"bb22", 0}}, ""},
      {"b", 0, "y", {{"aa11", 120}, {"cc33", -5}}, ""},
  };
  const auto limits = chunkAnswerLimits(needs);
  // aa11 is listed with 100 and with 120; a limit of 100 would be too small for the longer
  // listing.
  EXPECT_EQ(limits.at("aa11"), 120u);
  EXPECT_EQ(limits.at("bb22"), kUnlistedChunkMaxBytes);  // listed without a size
  EXPECT_EQ(limits.at("cc33"), kUnlistedChunkMaxBytes);
}

TEST(RunLock, SecondUpdaterWaitsAndSaysSoOnce) {
  TempDir dir;
  dir.write("norv-updater", "program");
  const std::vector<Path> files = {dir / "norv-updater", dir / "work/update.lock"};
  ASSERT_TRUE(ensureDir(defaultEnv(), dir / "work").ok());
  int waits = 0;
  auto first = lockUpdate(defaultEnv(), files, [&] { ++waits; });
  EXPECT_EQ(waits, 0);
  // The first lock is let go from another thread, because this one is blocked in the second
  // lockUpdate until then.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.reset();
  });
  const auto second = lockUpdate(defaultEnv(), files, [&] { ++waits; });
  release.join();
  // Two files were held, yet the function is called once for the whole wait.
  EXPECT_EQ(waits, 1);
  // Held now by the second: a third would wait as well.
  EXPECT_TRUE(defaultEnv().lockFile(files[1], LockWait::kNo).error().is(ErrorKind::kBusy));
}

TEST(RunLock, LockThatCannotBeTakenIsSkipped) {
  TempDir dir;
  int waits = 0;
  // An empty path and a file in a folder that does not exist: neither can be locked, and the call
  // goes on without waiting.
  const auto lock = lockUpdate(defaultEnv(), {"", dir / "no/such/folder/update.lock"}, [&] { ++waits; });
  EXPECT_EQ(waits, 0);
}

TEST(RunLock, ReleasedForAFaultReportWhileTheRunStillHoldsIt) {
  TempDir dir;
  dir.write("norv-updater", "program");
  const std::vector<Path> files = {dir / "norv-updater", dir / "update.lock"};
  const auto held = lockUpdate(defaultEnv(), files, nullptr);
  // A second lock is refused even within the process that holds the first, which lets the test
  // probe its own locks.
  for (const Path& f : files) EXPECT_TRUE(defaultEnv().lockFile(f, LockWait::kNo).error().is(ErrorKind::kBusy));
  releaseRunLocks();
  for (const Path& f : files) EXPECT_TRUE(defaultEnv().lockFile(f, LockWait::kNo).ok());
  releaseRunLocks();  // twice, and then the RunLock's own end, change nothing
}

TEST(ChunkCollection, CountsEachMissingDigestOnce) {
  TempDir dir;
  // A chunk is looked up under a folder named by the first two characters of its digest, so aa11
  // is at aa/aa11.
  dir.write("cache/aa/aa11", "");        // an empty file counts as present
  dir.write("cache/bb/bb22/inner", "");  // so does a folder
  std::vector<FileEntry> needs = {
      {"a", 0, "x", {{"aa11", 1}, {"cc33", 1}, {"dd44", 1}}, ""},
      {"b", 0, "y", {{"cc33", 1}, {"bb22", 1}}, ""},
  };
  auto need = collectMissingChunks(defaultEnv(), needs, dir / "cache");
  ASSERT_TRUE(need.ok());
  EXPECT_EQ(*need, (std::unordered_set<std::string>{"cc33", "dd44"}));

  // A digest becomes part of a path, so one that is too short for the folder name or holds a
  // separator is refused before it can lead outside the cache.
  for (const char* bad : {"a", "", "../../x", "a/b", "ab\\cd"}) {
    SCOPED_TRACE(bad);
    std::vector<FileEntry> badNeeds = {{"a", 0, "x", {{bad, 1}}, ""}};
    auto failed = collectMissingChunks(defaultEnv(), badNeeds, dir / "cache");
    ASSERT_FALSE(failed.ok());
    // rfind with position 0 tests only the start of the message; the digest quoted behind it
    // varies.
    EXPECT_EQ(failed.error().message().rfind("bad chunk digest in manifest: \"", 0), 0u);
  }
}

}  // namespace
}  // namespace norv

/*
 * Drives downloadChunkToCache against a scripted server and a real temporary folder, and judges it
 * by what it returns, the file operations that FaultEnv recorded and what is left on disk. A test
 * first arranges the cache and the answers for the chunk's URL, then makes the call, then reads
 * the records. Tables build a new fixture for each case, because the records belong to it and
 * would mix one case with the next. The last test does without the fixture, since it needs several
 * digests on one shared source.
 */
#include "transfer/chunk_download.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/path.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "release/chunk_cache.h"
#include "testing/fake_http.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"
#include "transfer/chunk_download_fixture_test.h"

namespace norv {
namespace {

using testkit::FakeAnswer;
using testkit::FakeHttp;
using testkit::FaultEnv;
using testkit::Op;
using testkit::TempDir;
using namespace std::chrono_literals;


// The part file is opened only after the head has shown a 200, so a refused request has nothing to
// remove or rename.
TEST(DownloadChunkToCache, NonOkAnswerTouchesNoFile) {
  ChunkFixture f;
  f.http.script(f.url(), {FakeAnswer::answer(404, "404 Not Found")});
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "GET " + f.url() + ": 404 Not Found");
  EXPECT_TRUE(f.creates().empty());
  EXPECT_TRUE(f.env.callsOf("remove").empty());
  EXPECT_TRUE(f.env.callsOf("rename").empty());
}

// kContent has 63 bytes, so one more makes 64 against a limit of 63. A length known from the head
// is refused before a part file exists; without one the excess shows only while streaming, when
// the file must be closed and removed again.
TEST(DownloadChunkToCache, AnswerLongerThanTheChunkIsAHashMismatch) {
  const size_t size = kContent.size();
  struct Case {
    const char* name;
    FakeAnswer answer;
    uint64_t limit;
    bool fileCreated;  // the head passed, the body did not
  };
  const Case cases[] = {
      {"announced too long", FakeAnswer::sized(kContent + "!"), size, false},
      {"streams past the size", FakeAnswer::ok(kContent + "!"), size, true},
      {"streams far past it", FakeAnswer::ok(std::string(100000, 'x')), size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkFixture f;
    f.http.script(f.url(), {c.answer});
    auto got = downloadChunkToCache(f.source, f.hash, c.limit);
    ASSERT_FALSE(got.ok());
    // A body of another length, like one of other content.
    EXPECT_EQ(got.error().message(), "chunk hash mismatch");
    EXPECT_EQ(f.http.requests(f.url()), 1);  // not retried
    EXPECT_EQ(f.creates().size(), c.fileCreated ? 1u : 0u);
    EXPECT_TRUE(f.partFiles().empty());
    EXPECT_FALSE(f.exists(f.dst()));
    EXPECT_EQ(f.env.openFiles(), 0);
  }
  // Exactly the listed size is fine.
  ChunkFixture f;
  // The limit is inclusive: 63 announced bytes against 63 pass.
  f.http.script(f.url(), {FakeAnswer::sized(kContent)});
  EXPECT_TRUE(downloadChunkToCache(f.source, f.hash, size).ok());
}

TEST(DownloadChunkToCache, StatusDecidesBeforeTheLengthLimit) {
  // A CDN's error page is often longer than a small chunk: the status is what the player is told.
  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "announced" : "streamed");
    ChunkFixture f;
    FakeAnswer page = FakeAnswer::answer(404, "404 Not Found");
    page.body = std::string(64 << 10, '<');
    // 65536 bytes are over the limit of 100 in both forms, at the head when announced and in the
    // body when not, so the status has to be judged ahead of either check.
    page.announceLength = announced;
    f.http.script(f.url(), {page});
    auto got = downloadChunkToCache(f.source, f.hash, 100);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "GET " + f.url() + ": 404 Not Found");
    EXPECT_TRUE(f.creates().empty());
  }
}

TEST(DownloadChunkToCache, SuccessCreatesFolderWritesPartRenamesAndTouches) {
  ChunkFixture f;
  f.http.script(f.url(), {FakeAnswer::ok(kContent)});
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const Path folder = f.dir / ("cache/" + f.hash.substr(0, 2));
  ASSERT_EQ(f.creates().size(), 1u);
  const Path tmp = f.creates()[0];
  EXPECT_TRUE(isTempNameOf(tmp.substr(folder.size() + 1), f.hash)) << tmp;
  // The whole sequence is compared, so an extra or reordered call fails too. The close comes
  // before the rename so that a file whose close failed is not published. Writes do not show up in
  // this list.
  EXPECT_EQ(f.env.calls(), (std::vector<std::string>{
                               "mkdir " + (f.dir / "cache"),
                               "mkdir " + folder,
                               "open " + tmp + " new",
                               "close " + tmp,
                               "rename " + tmp + " " + f.dst(),
                               "touch " + f.dst(),
                           }));
  EXPECT_TRUE(f.env.pauses().empty());
}

TEST(DownloadChunkToCache, SomethingAlreadyThereIsOnlyTouched) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    ChunkFixture f;
    const std::string rel = "cache/" + f.hash.substr(0, 2) + "/" + f.hash;
    if (folder) {
      // Writing a file below the path turns the path itself into a folder, which counts as present
      // just as a file does.
      f.dir.write(rel + "/inside", "x");
    } else {
      f.dir.write(rel, "old content is never checked");
    }
    auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, f.dst());
    EXPECT_TRUE(f.http.log().empty());
    // No mkdir or open comes with the touch. The bytes are taken as they are, so content must be
    // verified before it gets this name.
    EXPECT_EQ(f.env.calls(), std::vector<std::string>{"touch " + f.dst()});
    if (!folder) {
      EXPECT_EQ(f.dir.read(rel), "old content is never checked");
    }
  }
}

TEST(DownloadChunkToCache, TouchFailureOfAPresentChunkIsIgnored) {
  ChunkFixture f;
  f.dir.write("cache/" + f.hash.substr(0, 2) + "/" + f.hash, "x");
  f.env.fail(Op::kTouch, f.dst(), "chtimes: operation not permitted");
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, f.dst());
}

// The folder is made ahead of the request, so an unusable cache costs no traffic. Here the cache
// folder exists and the failure comes one level down, at the two-character folder.
TEST(DownloadChunkToCache, FolderThatCannotBeMadeStopsBeforeAnyRequest) {
  ChunkFixture f;
  f.dir.write("cache/" + f.hash.substr(0, 2), "a file where the folder goes");
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "mkdir " + (f.dir / ("cache/" + f.hash.substr(0, 2))) + ": file exists");
  EXPECT_TRUE(f.http.log().empty());
}

TEST(DownloadChunkToCache, TemporaryFileOfAnotherDownloadIsNeverWrittenOrPublished) {
  // Another process downloading the same chunk (or an interrupted run) has its own file there.
  ChunkFixture f;
  const std::string other = "cache/" + f.hash.substr(0, 2) + "/" + f.hash + ".0badc0de.part";
  // Longer than the chunk and different from it, so an overwrite, an append or a truncation would
  // each show in the comparison below.
  f.dir.write(other, std::string(1000, 'z') + " being written by someone else");
  f.http.script(f.url(), {FakeAnswer::ok(kContent)});
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(f.dir.read("cache/" + f.hash.substr(0, 2) + "/" + f.hash), kContent);
  EXPECT_EQ(f.dir.read(other), std::string(1000, 'z') + " being written by someone else");
  EXPECT_EQ(f.partFiles(), std::vector<std::string>{f.hash + ".0badc0de.part"});
}

TEST(DownloadChunkToCache, FileFailuresEndTheDownloadAndRemoveThePart) {
  struct Case {
    const char* name;
    Op op;
    std::string message;
    // False for a failed open, which leaves no file behind and so no remove to expect.
    bool partRemoved;
  };
  const Case cases[] = {
      {"create", Op::kOpen, "open x.part: permission denied", false},
      {"write", Op::kWrite, "write x.part: no space left on device", true},
      {"close", Op::kClose, "close x.part: input/output error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkFixture f;
    f.env.fail(c.op, f.tmpPattern(), c.message);
    f.http.script(f.url(), {FakeAnswer::ok(kContent)});
    auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    // Even the failed open comes after the request, hence one; the messages contain nothing that
    // the retry classifiers match, hence no second.
    EXPECT_EQ(f.http.requests(f.url()), 1);
    EXPECT_TRUE(f.env.pauses().empty());
    EXPECT_EQ(f.env.callsOf("remove"), c.partRemoved ? f.creates() : std::vector<std::string>{});
    EXPECT_TRUE(f.partFiles().empty());
    EXPECT_FALSE(f.exists(f.dst()));
    EXPECT_EQ(f.env.openFiles(), 0);
  }
}

TEST(DownloadChunkToCache, UpperCaseDigestNeverMatches) {
  ChunkFixture f;
  std::string upper = f.hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A digest without letters would pass through the loop unchanged and the test would prove
  // nothing.
  ASSERT_NE(upper, f.hash);
  // url() and dst() are computed from hash at each call, so this has to precede the script.
  f.hash = upper;
  f.http.script(f.url(), {FakeAnswer::ok(kContent)});
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "chunk hash mismatch");
  EXPECT_TRUE(f.partFiles().empty());
  EXPECT_FALSE(f.exists(f.dst()));
}

TEST(DownloadChunkToCache, ThreadsSharingAFolderAllSucceed) {
  // Contents whose digests share their first two characters, so that their folder is one.
  std::map<std::string, std::vector<std::string>> byFolder;
  std::vector<std::string> contents;
  // Ends after at most 769 contents: two hex digits give 256 folders, and 256 * 3 + 1 contents
  // must put four into one of them.
  for (int i = 0; contents.empty(); ++i) {
    std::string c = "content " + std::to_string(i);
    auto& group = byFolder[sha256Hex(c).substr(0, 2)];
    group.push_back(c);
    if (group.size() == 4) contents = group;
  }
  TempDir dir;
  FaultEnv env(defaultEnv());
  FakeHttp http;
  const ChunkSource source{&env, &http, "https://cdn.test/c", dir / "cache"};
  for (const std::string& c : contents) {
    const std::string h = sha256Hex(c);
    http.script("https://cdn.test/c/chunks/" + h.substr(0, 2) + "/" + h, {FakeAnswer::ok(c)});
  }
  // Sized before the threads start and not resized after, so each thread writes its own slot
  // without a lock.
  std::vector<std::string> errors(contents.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < contents.size(); ++i) {
    threads.emplace_back([&, i] {
      // A success yields an empty message, which is what the check after the joins expects.
      errors[i] = downloadChunkToCache(source, sha256Hex(contents[i]), kUnlistedChunkMaxBytes).error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(errors[i], "");
    const std::string h = sha256Hex(contents[i]);
    EXPECT_EQ(dir.read("cache/" + h.substr(0, 2) + "/" + h), contents[i]);
  }
}

}  // namespace
}  // namespace norv

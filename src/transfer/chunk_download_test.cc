#include "transfer/chunk_download.h"

#include <gmock/gmock.h>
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

namespace norv {
namespace {

using testkit::FakeAnswer;
using testkit::FakeHttp;
using testkit::FaultEnv;
using testkit::Op;
using testkit::TempDir;
using namespace std::chrono_literals;

const std::string kContent = "the bytes of one chunk, long enough to arrive in several pieces";

// A cache in a temporary folder, the FaultEnv recording pauses, and a scripted server.
struct Fixture {
  TempDir dir;
  FaultEnv env{defaultEnv()};
  FakeHttp http;
  std::string hash = sha256Hex(kContent);
  ChunkSource source{&env, &http, "https://cdn.test/client//", dir / "cache"};

  std::string url() const { return "https://cdn.test/client/chunks/" + hash.substr(0, 2) + "/" + hash; }
  Path dst() const { return chunkCachePath(source.cacheDir, hash); }
  // Matches the temporary files of this chunk in FaultEnv rules.
  Path tmpPattern() const { return dst() + ".*"; }
  bool exists(const Path& p) { return defaultEnv().stat(p).ok(); }
  // Files created for writing, in order.
  std::vector<Path> creates() const { return env.createdNew(); }
  // Temporary files in the chunk's folder.
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    auto entries = defaultEnv().listDir(parentPath(dst()));
    if (!entries.ok()) return out;
    for (const DirEntry& e : *entries) {
      if (e.name.ends_with(".part")) out.push_back(e.name);
    }
    return out;
  }
};

Error timeoutBeforeHead(const std::string& url) {
  return Error::withCause("Get \"" + url +
                              "\": Operation timed out after 240000 milliseconds with 0 bytes received"
                              " (Client.Timeout exceeded while awaiting headers)",
                          Error::make("Operation timed out", ErrorKind::kTimeout), ErrorKind::kTimeout);
}

TEST(DownloadChunkToCache, RetriesOnlyTimeOutsAndStreamInternalErrors) {
  const std::string resetText = "stream error: stream ID 3; INTERNAL_ERROR; received from peer";
  const std::string readTimeout =
      "Operation timed out after 240001 milliseconds with 10 out of 64 bytes received"
      " (Client.Timeout or context cancellation while reading body)";
  struct Case {
    const char* name;
    std::function<std::vector<FakeAnswer>(const std::string& url)> answers;
    std::function<std::string(const std::string& url)> wantErr;  // empty: success
    std::vector<Millis> wantPauses;
    int wantRequests;
  };
  const Case cases[] = {
      {"time-out twice, then the chunk",
       [](const std::string& url) {
         return std::vector{FakeAnswer::fail(timeoutBeforeHead(url)), FakeAnswer::fail(timeoutBeforeHead(url)),
                            FakeAnswer::ok(kContent)};
       },
       nullptr,
       {400ms, 1600ms},
       3},
      {"504 Gateway Timeout three times",
       [](const std::string&) { return std::vector{FakeAnswer::answer(504, "504 Gateway Timeout")}; },
       [](const std::string& url) { return "GET " + url + ": 504 Gateway Timeout"; },
       {400ms, 1600ms},
       3},
      {"408 Request Timeout, then the chunk",
       [](const std::string&) {
         return std::vector{FakeAnswer::answer(408, "408 Request Timeout"), FakeAnswer::ok(kContent)};
       },
       nullptr,
       {400ms},
       2},
      {"404 at once",
       [](const std::string&) { return std::vector{FakeAnswer::answer(404, "404 Not Found")}; },
       [](const std::string& url) { return "GET " + url + ": 404 Not Found"; },
       {},
       1},
      {"503 at once",
       [](const std::string&) { return std::vector{FakeAnswer::answer(503, "503 Service Unavailable")}; },
       [](const std::string& url) { return "GET " + url + ": 503 Service Unavailable"; },
       {},
       1},
      {"stream reset before the head, then the chunk",
       [&](const std::string&) {
         return std::vector{FakeAnswer::fail(Error::make("Get \"x\": " + resetText)), FakeAnswer::ok(kContent)};
       },
       nullptr,
       {400ms},
       2},
      {"stream reset in the body, then the chunk",
       [&](const std::string&) {
         return std::vector{FakeAnswer::cut(kContent.substr(0, 10), Error::make(resetText)), FakeAnswer::ok(kContent)};
       },
       nullptr,
       {400ms},
       2},
      {"stream reset three times",
       [&](const std::string&) { return std::vector{FakeAnswer::cut("", Error::make(resetText))}; },
       [&](const std::string&) { return resetText; },
       {400ms, 1600ms},
       3},
      {"body time-out three times",
       [&](const std::string&) {
         return std::vector{FakeAnswer::cut(kContent.substr(0, 10), Error::make(readTimeout, ErrorKind::kTimeout))};
       },
       [&](const std::string&) { return readTimeout; },
       {400ms, 1600ms},
       3},
      {"refused connection at once",
       [](const std::string& url) {
         return std::vector{FakeAnswer::fail(Error::make(
             "Get \"" + url + "\": Failed to connect to cdn.test port 443 after 0 ms: Couldn't connect to server"))};
       },
       [](const std::string& url) {
         return "Get \"" + url + "\": Failed to connect to cdn.test port 443 after 0 ms: Couldn't connect to server";
       },
       {},
       1},
      {"other stream error at once",
       [](const std::string&) {
         return std::vector{FakeAnswer::cut("", Error::make("stream error: stream ID 5; CANCEL; received from peer"))};
       },
       [](const std::string&) { return std::string("stream error: stream ID 5; CANCEL; received from peer"); },
       {},
       1},
      {"body cut at once",
       [](const std::string&) {
         return std::vector{
             FakeAnswer::cut(kContent.substr(0, 10), Error::make("transfer closed with 54 bytes remaining to read"))};
       },
       [](const std::string&) { return std::string("transfer closed with 54 bytes remaining to read"); },
       {},
       1},
      {"other content at once",
       [](const std::string&) { return std::vector{FakeAnswer::ok("something else")}; },
       [](const std::string&) { return std::string("chunk hash mismatch"); },
       {},
       1},
      {"a longer body at once",
       [](const std::string&) { return std::vector{FakeAnswer::ok(kContent + "!")}; },
       [](const std::string&) { return std::string("chunk hash mismatch"); },
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http.script(f.url(), c.answers(f.url()));
    auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr(f.url()));
      EXPECT_FALSE(f.exists(f.dst()));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, f.dst());
      EXPECT_EQ(f.dir.read("cache/" + f.hash.substr(0, 2) + "/" + f.hash), kContent);
    }
    EXPECT_EQ(f.env.pauses(), c.wantPauses);
    EXPECT_EQ(f.http.requests(f.url()), c.wantRequests);
    EXPECT_TRUE(f.partFiles().empty());
    EXPECT_EQ(f.env.openFiles(), 0);
  }
}

TEST(DownloadChunkToCache, NonOkAnswerTouchesNoFile) {
  Fixture f;
  f.http.script(f.url(), {FakeAnswer::answer(404, "404 Not Found")});
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "GET " + f.url() + ": 404 Not Found");
  EXPECT_TRUE(f.creates().empty());
  EXPECT_TRUE(f.env.callsOf("remove").empty());
  EXPECT_TRUE(f.env.callsOf("rename").empty());
}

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
    Fixture f;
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
  Fixture f;
  f.http.script(f.url(), {FakeAnswer::sized(kContent)});
  EXPECT_TRUE(downloadChunkToCache(f.source, f.hash, size).ok());
}

TEST(DownloadChunkToCache, StatusDecidesBeforeTheLengthLimit) {
  // A CDN's error page is often longer than a small chunk: the status is what the player is told.
  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "announced" : "streamed");
    Fixture f;
    FakeAnswer page = FakeAnswer::answer(404, "404 Not Found");
    page.body = std::string(64 << 10, '<');
    page.announceLength = announced;
    f.http.script(f.url(), {page});
    auto got = downloadChunkToCache(f.source, f.hash, 100);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "GET " + f.url() + ": 404 Not Found");
    EXPECT_TRUE(f.creates().empty());
  }
}

TEST(DownloadChunkToCache, SuccessCreatesFolderWritesPartRenamesAndTouches) {
  Fixture f;
  f.http.script(f.url(), {FakeAnswer::ok(kContent)});
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const Path folder = f.dir / ("cache/" + f.hash.substr(0, 2));
  ASSERT_EQ(f.creates().size(), 1u);
  const Path tmp = f.creates()[0];
  EXPECT_TRUE(isTempNameOf(tmp.substr(folder.size() + 1), f.hash)) << tmp;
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
    Fixture f;
    const std::string rel = "cache/" + f.hash.substr(0, 2) + "/" + f.hash;
    if (folder) {
      f.dir.write(rel + "/inside", "x");
    } else {
      f.dir.write(rel, "old content is never checked");
    }
    auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, f.dst());
    EXPECT_TRUE(f.http.log().empty());
    EXPECT_EQ(f.env.calls(), std::vector<std::string>{"touch " + f.dst()});
    if (!folder) {
      EXPECT_EQ(f.dir.read(rel), "old content is never checked");
    }
  }
}

TEST(DownloadChunkToCache, TouchFailureOfAPresentChunkIsIgnored) {
  Fixture f;
  f.dir.write("cache/" + f.hash.substr(0, 2) + "/" + f.hash, "x");
  f.env.fail(Op::kTouch, f.dst(), "chtimes: operation not permitted");
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, f.dst());
}

TEST(DownloadChunkToCache, FolderThatCannotBeMadeStopsBeforeAnyRequest) {
  Fixture f;
  f.dir.write("cache/" + f.hash.substr(0, 2), "a file where the folder goes");
  auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "mkdir " + (f.dir / ("cache/" + f.hash.substr(0, 2))) + ": file exists");
  EXPECT_TRUE(f.http.log().empty());
}

TEST(DownloadChunkToCache, TemporaryFileOfAnotherDownloadIsNeverWrittenOrPublished) {
  // Another process downloading the same chunk (or an interrupted run) has its own file there.
  Fixture f;
  const std::string other = "cache/" + f.hash.substr(0, 2) + "/" + f.hash + ".0badc0de.part";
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
    bool partRemoved;
  };
  const Case cases[] = {
      {"create", Op::kOpen, "open x.part: permission denied", false},
      {"write", Op::kWrite, "write x.part: no space left on device", true},
      {"close", Op::kClose, "close x.part: input/output error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.env.fail(c.op, f.tmpPattern(), c.message);
    f.http.script(f.url(), {FakeAnswer::ok(kContent)});
    auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(f.http.requests(f.url()), 1);
    EXPECT_TRUE(f.env.pauses().empty());
    EXPECT_EQ(f.env.callsOf("remove"), c.partRemoved ? f.creates() : std::vector<std::string>{});
    EXPECT_TRUE(f.partFiles().empty());
    EXPECT_FALSE(f.exists(f.dst()));
    EXPECT_EQ(f.env.openFiles(), 0);
  }
}

TEST(DownloadChunkToCache, UpperCaseDigestNeverMatches) {
  Fixture f;
  std::string upper = f.hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, f.hash);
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
  std::vector<std::string> errors(contents.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < contents.size(); ++i) {
    threads.emplace_back([&, i] {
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

TEST(ErrorClassifiers, TimeOutsAndStreamInternalErrors) {
  struct Case {
    Error err;
    bool timeout;
    bool internal;
  };
  const Error timeoutCause = Error::make("i/o stalled", ErrorKind::kTimeout);
  const Case cases[] = {
      {Error(), false, false},
      {Error::make("Get \"u\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"), true,
       false},
      {Error::make("GET u: 504 Gateway Timeout"), true, false},
      {Error::make("GET u: 408 Request TIMEOUT"), true, false},
      {Error::make("dial tcp: i/o timeout"), true, false},
      {Error::make("Context Deadline Exceeded"), true, false},
      {Error::wrap("read body", timeoutCause), true, false},
      {Error::make("operation timed out"), false, false},  // no "timeout" in the text, no kind
      {Error::make("stream error: stream ID 1; INTERNAL_ERROR; received from peer"), false, true},
      {Error::make("Stream reset: internal_error"), false, true},
      {Error::make("INTERNAL_ERROR"), false, false},
      {Error::make("stream error: stream ID 1; CANCEL; received from peer"), false, false},
      {Error::make("GET u: 500 Internal Server Error"), false, false},
      {Error::make("chunk hash mismatch"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(isTimeoutErr(c.err), c.timeout);
    EXPECT_EQ(isHTTP2InternalErr(c.err), c.internal);
  }
}

}  // namespace
}  // namespace norv

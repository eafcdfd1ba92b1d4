// The retry policy of a chunk download: which failures are tried again, how often, after which
// pauses, and what the last failure reports.
#include "transfer/chunk_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/chunk_download_fixture_test.h"

namespace norv {
namespace {

using testkit::FakeAnswer;
using namespace std::chrono_literals;

// Each case runs against its own fixture and compares the result, the exact pauses and the number
// of requests. Three attempts allow two pauses at most: nothing is slept after the third failure.
// Where fewer answers are scripted than requests expected, the last one serves again, so a single
// 504 stands for three.
TEST(DownloadChunkToCache, RetriesOnlyTimeOutsAndStreamInternalErrors) {
  const std::string resetText = "stream error: stream ID 3; INTERNAL_ERROR; received from peer";
  // "timed out" alone would not match the text rule; "Client.Timeout", once lower-cased, does. The
  // case using this text sets the kind as well.
  const std::string readTimeout =
      "Operation timed out after 240001 milliseconds with 10 out of 64 bytes received"
      " (Client.Timeout or context cancellation while reading body)";
  struct Case {
    const char* name;
    // A function of the URL, because some messages quote it and the URL comes from the fixture
    // that the loop makes later.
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
         // No status code is singled out for a retry: the error text "GET <url>: 408 Request
         // Timeout" contains "timeout" when lower-cased. 504 is retried for the same reason, while
         // "503 Service Unavailable" has no such word and ends at once.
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
         // The classifier searches the whole message, so the "Get" prefix in front of the stream
         // error does not hide it.
         return std::vector{FakeAnswer::fail(Error::make("Get \"x\": " + resetText)), FakeAnswer::ok(kContent)};
       },
       nullptr,
       {400ms},
       2},
      {"stream reset in the body, then the chunk",
       [&](const std::string&) {
         // Ten bytes have already gone into a part file and the digest when the stream breaks. The
         // retry must start both afresh; carrying them over would give 73 bytes and a hash
         // mismatch instead of the chunk.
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
         // Neither the kind nor the text says time-out: "after 0 ms" is a duration, not a match.
         // The first failure is therefore final.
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
         // Contains "stream" but not "internal_error", and the classifier wants both.
         return std::vector{FakeAnswer::cut("", Error::make("stream error: stream ID 5; CANCEL; received from peer"))};
       },
       [](const std::string&) { return std::string("stream error: stream ID 5; CANCEL; received from peer"); },
       {},
       1},
      {"body cut at once",
       [](const std::string&) {
         // The transport's own error is reported here, not "chunk hash mismatch", although the ten
         // bytes would not match the digest either.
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
    ChunkFixture f;
    f.http.script(f.url(), c.answers(f.url()));
    auto got = downloadChunkToCache(f.source, f.hash, kUnlistedChunkMaxBytes);
    // An empty std::function converts to false, so the cases given nullptr take the success
    // branch.
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr(f.url()));
      EXPECT_FALSE(f.exists(f.dst()));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, f.dst());
      EXPECT_EQ(f.dir.read("cache/" + f.hash.substr(0, 2) + "/" + f.hash), kContent);
    }
    // Compares values and order, so a missing pause, a swapped pair or one more after the last
    // attempt fails.
    EXPECT_EQ(f.env.pauses(), c.wantPauses);
    EXPECT_EQ(f.http.requests(f.url()), c.wantRequests);
    // Holds after success too: the part file has been renamed to the chunk's path, and those of
    // earlier failed attempts are gone.
    EXPECT_TRUE(f.partFiles().empty());
    EXPECT_EQ(f.env.openFiles(), 0);
  }
}

// Both classifiers run on every error of the table, so a row also shows that an error of one sort
// is not taken for the other. The default Error() stands for no error and must give false twice.
TEST(ErrorClassifiers, TimeOutsAndStreamInternalErrors) {
  struct Case {
    Error err;
    bool timeout;
    bool internal;
  };
  // The text has no time-out wording, so the "read body" row below can only be true if the cause
  // chain is searched for the kind.
  const Error timeoutCause = Error::make("i/o stalled", ErrorKind::kTimeout);
  // Near misses mark the borders: "INTERNAL_ERROR" without "stream" fails, and so does "500
  // Internal Server Error", whose space is not the underscore of "internal_error". Mixed-case rows
  // show that the text is lower-cased before matching.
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

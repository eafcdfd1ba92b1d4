// Whole-body GETs: the answers kept, refused and limited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_http.h"
#include "transfer/chunk_download.h"
#include "transfer/http_client.h"
#include "transfer/local_http_server_test.h"

namespace norv {
namespace {

TEST(HttpGetBytes, WholeBodyOfA200Answer) {
  Routes routes;
  auto http = client();
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"/hello", "hello"},   {"/empty", ""},        {"/gzip", std::string("hello, gzip\nhello, gzip\nhello, gzip\n")},
      {"/hop/3", "arrived"}, {"/hop/9", "arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto body = httpGetBytes(*http, routes.server.url(c.path), kAnySize);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, c.want);
  }
  // The gzip answer was offered and decoded.
  bool offered = false;
  for (const std::string& head : routes.server.heads()) {
    if (targetOf(head) == "/gzip") offered = head.find("Accept-Encoding: gzip\r\n") != std::string::npos;
  }
  EXPECT_TRUE(offered);
}

TEST(HttpGetBytes, AnswersOtherThan200FailWithTheirStatusText) {
  Routes routes;
  auto http = client();
  struct Case {
    const char* path;
    const char* statusText;
  };
  const Case cases[] = {
      {"/missing", "404 Not Found"},    {"/busy", "503 Busy, try later"},     {"/gateway", "504 Gateway Timeout"},
      {"/nocontent", "204 No Content"}, {"/partial", "206 Partial Content"},  {"/notmodified", "304 Not Modified"},
      {"/found-nowhere", "302 Found"},  {"/choices", "300 Multiple Choices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = routes.server.url(c.path);
    auto body = httpGetBytes(*http, url, kAnySize);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "GET " + url + ": " + c.statusText);
  }
  // A 300 with a location is a final answer here: its location was not requested.
  for (const std::string& head : routes.server.heads()) EXPECT_NE(targetOf(head), "/hello");
}

TEST(HttpGetBytes, AnswersOverTheLimitEndAtOnce) {
  Routes routes;
  // A time-out far beyond the test's run: every case must end because of the limit.
  auto http = client(std::chrono::seconds(60));
  struct Case {
    const char* path;
    uint64_t limit;
    const char* shown;
  };
  const Case cases[] = {
      {"/announced", 4096, "4096 bytes"},          // refused by its head, before the stall
      {"/endless", uint64_t{4} << 20, "4 MiB"},    // cut off as it streams
      {"/gzip-bomb", uint64_t{1} << 20, "1 MiB"},  // counted after decoding
      {"/hello", 4, "4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = routes.server.url(c.path);
    auto body = httpGetBytes(*http, url, c.limit);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "Get \"" + url + "\": body longer than " + c.shown);
    EXPECT_FALSE(isTimeoutErr(body.error()));
  }
  // At the limit exactly, and a bomb within a limit that holds it, are fine.
  EXPECT_EQ(httpGetBytes(*http, routes.server.url("/hello"), 5).value(), "hello");
  auto bomb = httpGetBytes(*http, routes.server.url("/gzip-bomb"), kBombBytes);
  ASSERT_TRUE(bomb.ok()) << bomb.error().message();
  EXPECT_EQ(bomb->size(), kBombBytes);
}

TEST(HttpGetBytes, StatusDecidesBeforeTheLimitWhateverTheErrorPage) {
  Routes routes;
  auto http = client(std::chrono::seconds(60));
  for (const char* path : {"/missing-long", "/missing-endless"}) {
    SCOPED_TRACE(path);
    const std::string url = routes.server.url(path);
    auto body = httpGetBytes(*http, url, 100);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "GET " + url + ": 404 Not Found");
  }
}

TEST(HttpGetBytes, PassesClientErrorsOnUnchanged) {
  testkit::FakeHttp fake;
  const Error cut = Error::make("unexpected EOF");
  fake.script("https://r.test/a", {testkit::FakeAnswer::cut("par", cut)});
  fake.script("https://r.test/b", {testkit::FakeAnswer::fail(Error::make("Get \"https://r.test/b\": refused"))});
  auto a = httpGetBytes(fake, "https://r.test/a", kAnySize);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "unexpected EOF");
  auto b = httpGetBytes(fake, "https://r.test/b", kAnySize);
  EXPECT_EQ(b.error().message(), "Get \"https://r.test/b\": refused");
  EXPECT_EQ(statusError("https://r.test/c", "404 Not Found").message(), "GET https://r.test/c: 404 Not Found");
}

}  // namespace
}  // namespace norv

#include "transfer/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "testing/fake_http.h"
#include "transfer/chunk_download.h"
#include "transfer/http_client_internal.h"
#include "transfer/local_http_server_test.h"

namespace norv {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HttpClient, FailuresWithoutAnAnswer) {
  Routes routes;
  auto http = client();
  struct Case {
    std::string url;
    std::string want;  // exact message, or its start when `prefixOnly`
    bool prefixOnly;
  };
  const std::string hop10 = routes.server.url("/hop/10");
  const std::string toFtp = routes.server.url("/to-ftp");
  const Case cases[] = {
      {hop10, "Get \"" + hop10 + "\": stopped after 10 redirects", false},
      {toFtp, "Get \"" + toFtp + "\": ", true},
      {"http://127.0.0.1/a\x01z", "parse \"http://127.0.0.1/a\\x01z\": invalid control character in URL", false},
      {std::string("http://127.0.0.1/a\0z", 20), "parse \"http://127.0.0.1/a\\x00z\": invalid control character in URL",
       false},
      {"http://127.0.0.1:99999/", "parse \"http://127.0.0.1:99999/\": ", true},
      {"gopher://127.0.0.1/", "Get \"gopher://127.0.0.1/\": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto body = httpGetBytes(*http, c.url, kAnySize);
    ASSERT_FALSE(body.ok());
    if (c.prefixOnly) {
      EXPECT_THAT(body.error().message(), StartsWith(c.want));
      EXPECT_GT(body.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(body.error().message(), c.want);
    }
    EXPECT_FALSE(body.error().is(ErrorKind::kTimeout));
  }
  // The ninth redirect was followed, the tenth answer ended the request; ftp was never tried.
  int hops = 0;
  for (const std::string& head : routes.server.heads()) {
    if (targetOf(head).rfind("/hop/", 0) == 0) ++hops;
  }
  EXPECT_EQ(hops, 10);
}

TEST(HttpClient, RefusedConnectionIsNotATimeout) {
  int port;
  {
    LocalServer closed([](int, const std::string&) { return false; });
    port = closed.port();
  }
  auto http = client();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto body = httpGetBytes(*http, url, kAnySize);
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_FALSE(isTimeoutErr(body.error()));
  EXPECT_FALSE(isHTTP2InternalErr(body.error()));
}

TEST(HttpClient, TimeOutBeforeTheHeadAndWhileReadingTheBody) {
  Routes routes;
  auto http = client(std::chrono::milliseconds(1500));  // far below the server's own stall
  const std::string stall = routes.server.url("/stall");
  auto head = httpGetBytes(*http, stall, kAnySize);
  ASSERT_FALSE(head.ok());
  EXPECT_THAT(head.error().message(), StartsWith("Get \"" + stall + "\": "));
  EXPECT_THAT(head.error().message(), EndsWith(" (Client.Timeout exceeded while awaiting headers)"));
  EXPECT_TRUE(head.error().is(ErrorKind::kTimeout));

  auto body = httpGetBytes(*http, routes.server.url("/slowbody"), kAnySize);
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(), Not(StartsWith("Get ")));
  EXPECT_THAT(body.error().message(), EndsWith(" (Client.Timeout or context cancellation while reading body)"));
  EXPECT_TRUE(body.error().is(ErrorKind::kTimeout));
  EXPECT_TRUE(isTimeoutErr(body.error()));
}

TEST(HttpClient, BodyCutShortIsAReadErrorWithoutGet) {
  Routes routes;
  auto http = client();
  auto body = httpGetBytes(*http, routes.server.url("/cut"), kAnySize);
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(), Not(StartsWith("Get ")));
  EXPECT_THAT(body.error().message(), HasSubstr("90 bytes remaining"));
  EXPECT_FALSE(isTimeoutErr(body.error()));
}

// Records what reaches a handler and on which thread.
class Recorder : public ResponseHandler {
 public:
  Error onHead(const ResponseHead& head) override {
    sameThread = sameThread && std::this_thread::get_id() == caller;
    heads.push_back(std::to_string(head.status) + "|" + head.statusText);
    return headError;
  }
  Error onBody(std::string_view bytes) override {
    sameThread = sameThread && std::this_thread::get_id() == caller;
    largestPiece = std::max(largestPiece, bytes.size());
    sha.update(bytes);
    size += bytes.size();
    return {};
  }
  std::thread::id caller = std::this_thread::get_id();
  bool sameThread = true;
  std::vector<std::string> heads;
  Error headError;
  size_t largestPiece = 0;
  size_t size = 0;
  Sha256 sha;
};

TEST(HttpClient, BodyReachesTheCallingThreadInBoundedPieces) {
  Routes routes;
  constexpr size_t kBuffer = 32 * 1024;
  auto http = client(std::chrono::seconds(20), kBuffer);
  Recorder r;
  ASSERT_TRUE(http->get(routes.server.url("/big"), r, kAnySize).ok());
  EXPECT_TRUE(r.sameThread);
  EXPECT_EQ(r.heads, std::vector<std::string>{"200|200 OK"});
  EXPECT_EQ(r.size, size_t{3} << 20);
  EXPECT_EQ(r.sha.finishHex(), sha256Hex(pattern(3 << 20)));
  EXPECT_LE(r.largestPiece, kBuffer + kCurlWritePiece);
}

TEST(HttpClient, FewBodyBytesReachTheHandlerWhileTheServerStalls) {
  Routes routes;
  auto http = client(std::chrono::seconds(60));  // far beyond the wait below
  // Takes the first body bytes and ends the request.
  struct FirstBytes : ResponseHandler {
    Error onHead(const ResponseHead&) override { return {}; }
    Error onBody(std::string_view bytes) override {
      seen.set_value(std::string(bytes));
      return Error::make("enough");
    }
    std::promise<std::string> seen;
  } handler;
  std::future<std::string> seen = handler.seen.get_future();
  Error result;
  std::thread caller([&] { result = http->get(routes.server.url("/slowbody"), handler, kAnySize); });
  // The 10 bytes sent before the stall arrive long before the client's time-out.
  const bool arrived = seen.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  caller.join();  // ends once the handler has said "enough", or at the time-out
  ASSERT_TRUE(arrived);
  EXPECT_EQ(seen.get(), "0123456789");
  EXPECT_EQ(result.message(), "enough");
}

TEST(HttpClient, OneClientAnswersRequestsOfEverySizeInTurn) {
  Routes routes;
  auto http = client(std::chrono::seconds(20), 64 * 1024);
  const std::string big = pattern(3 << 20);
  struct Case {
    const char* path;
    const std::string& want;
  };
  const std::string hello = "hello";
  const std::string empty;
  const Case cases[] = {{"/big", big}, {"/hello", hello}, {"/empty", empty}, {"/big", big}, {"/hello", hello}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto body = httpGetBytes(*http, routes.server.url(c.path), kAnySize);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(body->size(), c.want.size());
    EXPECT_TRUE(*body == c.want);
    // The announced length is taken once part of it has come: a large body is not doubled past it.
    if (c.want.size() > (1 << 20)) {
      EXPECT_EQ(body->capacity(), c.want.size());
    }
  }
}

TEST(HttpClient, HeadTellsTheBodyLengthOnlyWhenItIsTheDecodedOne) {
  Routes routes;
  auto http = client();
  struct LengthOf : ResponseHandler {
    Error onHead(const ResponseHead& head) override {
      length = head.contentLength;
      return {};
    }
    Error onBody(std::string_view) override { return {}; }
    std::optional<uint64_t> length = 7;
  };
  LengthOf plain;
  ASSERT_TRUE(http->get(routes.server.url("/hello"), plain, kAnySize).ok());
  EXPECT_EQ(plain.length, std::optional<uint64_t>(5));
  LengthOf gzipped;
  ASSERT_TRUE(http->get(routes.server.url("/gzip"), gzipped, kAnySize).ok());
  EXPECT_EQ(gzipped.length, std::nullopt);
}

TEST(HttpClient, HandlerErrorEndsTheRequestUnchanged) {
  Routes routes;
  auto http = client();
  Recorder r;
  r.headError = Error::make("not wanted");
  Error err = http->get(routes.server.url("/big"), r, kAnySize);
  EXPECT_EQ(err.message(), "not wanted");
  EXPECT_EQ(r.size, 0u);
  // The client is still usable afterwards.
  auto again = httpGetBytes(*http, routes.server.url("/hello"), kAnySize);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "hello");
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  Routes routes;
  auto http = client(std::chrono::seconds(30), 64 * 1024);
  const std::string want = sha256Hex(pattern(3 << 20));
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto body = httpGetBytes(*http, routes.server.url(i % 2 == 0 ? "/big" : "/hello"), kAnySize);
      got[i] = body.ok() ? sha256Hex(*body) : body.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], i % 2 == 0 ? want : sha256Hex("hello"));
  }
}

TEST(HttpClient, SharedClientIsBuiltOnceForAllThreads) {
  std::vector<HttpClient*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &httpClient(); });
  for (auto& t : threads) t.join();
  for (HttpClient* c : seen) EXPECT_EQ(c, seen[0]);

  testkit::FakeHttp fake;
  setHttpClientForTesting(&fake);
  EXPECT_EQ(&httpClient(), &fake);
  setHttpClientForTesting(nullptr);
  EXPECT_EQ(&httpClient(), seen[0]);
}

}  // namespace
}  // namespace norv

#include "transfer/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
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

namespace norv {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kServerDeadline = std::chrono::seconds(20);
constexpr size_t kCurlWritePiece = 16 * 1024;     // most bytes libcurl hands over at once
constexpr uint64_t kAnySize = uint64_t{1} << 30;  // a body limit that no answer here reaches

// A plain HTTP/1.1 server on 127.0.0.1 for the client's own tests. Each connection runs on a
// thread of its own; `respond` gets the request head and writes the answer on the socket, and
// returns whether the connection stays open for another request.
class LocalServer {
 public:
  using Respond = std::function<bool(int fd, const std::string& head)>;

  explicit LocalServer(Respond respond) : respond_(std::move(respond)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LocalServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

  // Blocks a stalling answer until the server stops, at most kServerDeadline.
  void stall() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kServerDeadline, [&] { return stopping_; });
  }

  static void send(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char tmp[4096];
    for (bool keep = true; keep;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
          keep = false;
          break;
        }
        buf.append(tmp, static_cast<size_t>(n));
      }
      if (!keep) break;
      const std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      keep = respond_(fd, head);
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Respond respond_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<std::string> heads_;
};

// The request target of a request head ("/a?b").
std::string targetOf(const std::string& head) {
  const size_t a = head.find(' ');
  const size_t b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

std::string answer(std::string_view statusLine, std::string_view body, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 ";
  out += statusLine;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  return s;
}

const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c"
    "\xe0\xca\xc0\xc1\x06\x00\x26\x21\x07\x11\x24\x00\x00\x00",
    35);

constexpr size_t kBombBytes = size_t{64} << 20;

// 64 MiB of zero bytes, gzip-compressed to about 64 KiB.
const std::string& gzipOfZeros() {
  static const std::string body = [] {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(kBombBytes, '\0');
    std::string out(deflateBound(&z, zeros.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }();
  return body;
}

// Routes of the server used by most tests.
bool serveRoutes(LocalServer& server, int fd, const std::string& head) {
  const std::string target = targetOf(head);
  if (target == "/hello") {
    LocalServer::send(fd, answer("200 OK", "hello"));
  } else if (target == "/empty") {
    LocalServer::send(fd, answer("200 OK", ""));
  } else if (target == "/big") {
    LocalServer::send(fd, answer("200 OK", pattern(3 << 20)));
  } else if (target == "/missing") {
    LocalServer::send(fd, answer("404 Not Found", "no such thing\n"));
  } else if (target == "/busy") {
    LocalServer::send(fd, answer("503 Busy, try later", "later\n"));
  } else if (target == "/gateway") {
    LocalServer::send(fd, answer("504 Gateway Timeout", "slow upstream\n"));
  } else if (target == "/nocontent") {
    LocalServer::send(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  } else if (target == "/partial") {
    LocalServer::send(fd, answer("206 Partial Content", "he", "Content-Range: bytes 0-1/5\r\n"));
  } else if (target == "/notmodified") {
    LocalServer::send(fd, "HTTP/1.1 304 Not Modified\r\n\r\n");
  } else if (target == "/found-nowhere") {
    LocalServer::send(fd, answer("302 Found", "no location\n"));
  } else if (target == "/choices") {
    LocalServer::send(fd, answer("300 Multiple Choices", "pick\n", "Location: /hello\r\n"));
  } else if (target == "/gzip") {
    LocalServer::send(fd, answer("200 OK", kGzipBody, "Content-Encoding: gzip\r\n"));
  } else if (target.rfind("/hop/", 0) == 0) {
    // /hop/<n>: n more redirects (relative locations), then "arrived".
    const int n = std::atoi(target.c_str() + 5);
    if (n == 0) {
      LocalServer::send(fd, answer("200 OK", "arrived"));
    } else {
      LocalServer::send(fd, answer("302 Found", "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
    }
  } else if (target == "/to-ftp") {
    LocalServer::send(fd, answer("301 Moved Permanently", "", "Location: ftp://127.0.0.1/file\r\n"));
  } else if (target == "/stall") {
    server.stall();
    return false;
  } else if (target == "/slowbody") {
    LocalServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    server.stall();
    return false;
  } else if (target == "/cut") {
    LocalServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    return false;
  } else if (target == "/announced") {
    // Announces more than it sends, then stalls: only a client that believes the head ends fast.
    LocalServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789");
    server.stall();
    return false;
  } else if (target == "/endless") {
    // A chunked body that goes on until the client gives up (bounded at 256 MiB).
    LocalServer::send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    for (int i = 0; i < 4096; ++i) {
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    }
    return false;
  } else if (target == "/missing-long") {
    // An error page far longer than any limit the tests set, announced...
    LocalServer::send(fd, answer("404 Not Found", std::string(64 << 10, '<')));
  } else if (target == "/missing-endless") {
    // ...or streamed without end.
    LocalServer::send(fd, "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece = "10000\r\n" + std::string(0x10000, '<') + "\r\n";
    for (int i = 0; i < 4096; ++i) {
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    }
    return false;
  } else if (target == "/gzip-bomb") {
    LocalServer::send(fd, answer("200 OK", gzipOfZeros(), "Content-Encoding: gzip\r\n"));
  } else {
    LocalServer::send(fd, answer("404 Not Found", ""));
  }
  return true;
}

struct Routes {
  LocalServer server{[this](int fd, const std::string& head) { return serveRoutes(server, fd, head); }};
};

std::unique_ptr<HttpClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                   size_t buffer = 512 * 1024) {
  HttpOptions options;
  options.timeout = timeout;
  options.bodyBufferBytes = buffer;
  return newCurlHttpClient(options);
}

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

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

const char* const kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                  "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

TEST(HttpClient, PlainHttpGoesThroughTheProxyFromTheEnvironment) {
  // The proxy: a server that answers every absolute-form request itself.
  LocalServer proxy([](int fd, const std::string&) {
    LocalServer::send(fd, answer("200 OK", "via proxy"));
    return true;
  });
  int closedPort;
  {
    LocalServer closed([](int, const std::string&) { return false; });
    closedPort = closed.port();
  }
  const std::string proxyURL = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  const std::string deadProxy = "http://user:secret@127.0.0.1:" + std::to_string(closedPort);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  };
  const Case cases[] = {
      {"upper case", {{"HTTP_PROXY", proxyURL}}, true},
      {"lower case when upper is empty", {{"HTTP_PROXY", ""}, {"http_proxy", proxyURL}}, true},
      {"upper case wins", {{"HTTP_PROXY", proxyURL}, {"http_proxy", deadProxy}}, true},
      {"https proxy is not for http", {{"HTTPS_PROXY", deadProxy}}, false},
  };
  Routes origin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* v : kProxyVars) env.set(v, nullptr);
    for (const auto& [k, v] : c.env) env.set(k, v.c_str());
    auto http = client();  // reads the environment at its first request
    auto body = httpGetBytes(*http, origin.server.url("/hello"), kAnySize);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, c.viaProxy ? "via proxy" : "hello");
  }
  const auto heads = proxy.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_THAT(heads[0], StartsWith("GET " + origin.server.url("/hello") + " HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
}

TEST(HttpClient, NoProxyHostsAreReachedDirectlyAndCredentialsNeverShow) {
  int closedPort;
  {
    LocalServer closed([](int, const std::string&) { return false; });
    closedPort = closed.port();
  }
  const std::string deadProxy = "http://user:secret@127.0.0.1:" + std::to_string(closedPort);
  Routes origin;
  {
    ScopedEnv env;
    for (const char* v : kProxyVars) env.set(v, nullptr);
    env.set("HTTP_PROXY", deadProxy.c_str());
    env.set("no_proxy", "127.0.0.1");
    auto http = client();
    auto body = httpGetBytes(*http, origin.server.url("/hello"), kAnySize);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, "hello");
  }
  {
    ScopedEnv env;
    for (const char* v : kProxyVars) env.set(v, nullptr);
    env.set("HTTP_PROXY", deadProxy.c_str());
    auto http = client();
    auto body = httpGetBytes(*http, origin.server.url("/hello"), kAnySize);
    ASSERT_FALSE(body.ok());
    EXPECT_THAT(body.error().message(), StartsWith("Get \"" + origin.server.url("/hello") + "\": "));
    EXPECT_THAT(body.error().message(), Not(HasSubstr("secret")));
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

// A plain HTTP/1.1 server on 127.0.0.1 with the routes that the HTTP client's tests ask for, and
// the helpers those tests share.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/http_client.h"

namespace norv {

inline constexpr auto kServerDeadline = std::chrono::seconds(20);
inline constexpr size_t kCurlWritePiece = 16 * 1024;     // most bytes libcurl hands over at once
inline constexpr uint64_t kAnySize = uint64_t{1} << 30;  // a body limit that no answer here reaches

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
inline std::string targetOf(const std::string& head) {
  const size_t a = head.find(' ');
  const size_t b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

inline std::string answer(std::string_view statusLine, std::string_view body, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 ";
  out += statusLine;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  return s;
}

inline const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c"
    "\xe0\xca\xc0\xc1\x06\x00\x26\x21\x07\x11\x24\x00\x00\x00",
    35);

inline constexpr size_t kBombBytes = size_t{64} << 20;

// 64 MiB of zero bytes, gzip-compressed to about 64 KiB.
inline const std::string& gzipOfZeros() {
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

// A chunked body that goes on until the client gives up (bounded at 256 MiB), of `fill` bytes.
inline void sendEndlessChunked(int fd, std::string_view statusLine, char fill) {
  LocalServer::send(fd, "HTTP/1.1 " + std::string(statusLine) + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece = "10000\r\n" + std::string(0x10000, fill) + "\r\n";
  for (int i = 0; i < 4096; ++i) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
  }
}

// Routes of the server used by most tests.
inline bool serveRoutes(LocalServer& server, int fd, const std::string& head) {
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
    sendEndlessChunked(fd, "200 OK", 'x');
    return false;
  } else if (target == "/missing-long") {
    // An error page far longer than any limit the tests set, announced...
    LocalServer::send(fd, answer("404 Not Found", std::string(64 << 10, '<')));
  } else if (target == "/missing-endless") {
    // ...or streamed without end.
    sendEndlessChunked(fd, "404 Not Found", '<');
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

inline std::unique_ptr<HttpClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                   size_t buffer = 512 * 1024) {
  HttpOptions options;
  options.timeout = timeout;
  options.bodyBufferBytes = buffer;
  return newCurlHttpClient(options);
}

}  // namespace norv

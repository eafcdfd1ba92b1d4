// Runs the libcurl client against arbitrary answers, without a network.
//
// The input is the raw bytes of the server's answer. A thread of this process listens on
// 127.0.0.1; for each connection it reads the request head, writes the input, ends its side of
// the connection and waits for the client to close it. The client fetches a plain http:// URL on
// that listener with a short time-out, so that an answer that never ends cannot stall the fuzzer.
//
// HTTP_PROXY and HTTPS_PROXY name the same listener, so that every request the client makes goes
// to it: a redirect to another host or port (or a CONNECT for an https one) comes back here
// instead of reaching out, and no host name is ever resolved.
//
// With NORV_FUZZ_DEBUG set, each input's outcome is printed: the body size or the error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/http_client.h"

namespace {

// The one call into the client's API.
norv::Result<std::string> fetch(norv::HttpClient& client, const std::string& url) {
  // A limit that many inputs pass, so that refusing an announced length and cutting a body off
  // are reached as well.
  return norv::httpGetBytes(client, url, 1000);
}

// Longest request head read before answering anyway.
constexpr size_t kMaxRequestHead = 64 * 1024;

// A listening socket on 127.0.0.1 with a port of the system's choosing, open for the life of
// the process.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Serves `answer` to every connection on `listener` until destroyed.
class AnswerServer {
 public:
  AnswerServer(const Listener& listener, std::string_view answer) : listenFd_(listener.fd()), answer_(answer) {
    if (pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~AnswerServer() {
    const char stop = 's';
    if (write(wake_[1], &stop, 1) != 1) std::abort();
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

 private:
  struct Connection {
    int fd;
    std::string head;  // request bytes until the blank line
    bool answering = false;
    size_t sent = 0;     // answer bytes written
    bool ended = false;  // our side shut down
  };

  void serve() {
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}});
      for (const Connection& c : conns) {
        const bool writing = c.answering && !c.ended;
        fds.push_back({c.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (fds[i + 2].revents != 0 && !step(conns[i], fds[i + 2].revents)) {
          close(conns[i].fd);
          conns[i].fd = -1;
        }
      }
      std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });
      if (fds[1].revents & POLLIN) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, {}});
      }
    }
    for (const Connection& c : conns) close(c.fd);
    // Connections the client opened but this loop never accepted.
    for (int fd; (fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
  }

  // Moves one connection on; false once it is to be closed.
  bool step(Connection& c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (!c.answering) {
        c.head.append(buf, static_cast<size_t>(n));
        if (c.head.find("\r\n\r\n") != std::string::npos || c.head.size() > kMaxRequestHead) c.answering = true;
      }
    }
    if (c.answering && !c.ended) {
      while (c.sent < answer_.size()) {
        const ssize_t n = send(c.fd, answer_.data() + c.sent, answer_.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
          return false;
        }
        c.sent += static_cast<size_t>(n);
      }
      shutdown(c.fd, SHUT_WR);
      c.ended = true;
    }
    return true;
  }

  const int listenFd_;
  const std::string_view answer_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

const Listener& listener() {
  static const Listener* const instance = [] {
    auto* l = new Listener();  // open for the life of the process
    const std::string proxy = "http://127.0.0.1:" + std::to_string(l->port());
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY"}) setenv(name, proxy.c_str(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
    return l;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Listener& l = listener();
  const std::string url = "http://127.0.0.1:" + std::to_string(l.port()) + "/client/index.json";
  norv::HttpOptions options;
  options.timeout = std::chrono::seconds(2);
  // A body buffer this small fills, pauses the transfer and resumes it within the bodies of a few
  // hundred bytes that the fuzzer makes, as the default one does with megabytes.
  options.bodyBufferBytes = 64;

  AnswerServer server(l, std::string_view(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<norv::HttpClient> client = norv::newCurlHttpClient(options);
  norv::Result<std::string> body = fetch(*client, url);
  client.reset();  // closes its connections, which ends the server's

  if (std::getenv("NORV_FUZZ_DEBUG") != nullptr) {
    const std::string outcome = body.ok() ? std::to_string(body->size()) + " body bytes" : body.error().message();
    std::fprintf(stderr, "fetched: %s\n", outcome.c_str());
  }
  // Every failure says what went wrong.
  if (!body.ok() && body.error().message().empty()) std::abort();
  return 0;
}

// An HttpClient for tests: answers scripted per URL and per attempt, no network.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transfer/http_client.h"

namespace norv::testkit {

// One scripted answer. With `error` set, get() fails with it before any head (no answer);
// otherwise the head (`status`, `statusText`, and the body's length when `announceLength`) and
// `body` are delivered, and then `bodyError`,
// when set, is returned as the body read failure.
struct FakeAnswer {
  int status = 200;
  std::string statusText = "200 OK";
  std::string body;
  Error error;
  Error bodyError;
  bool announceLength = false;  // the head announces the body's length

  static FakeAnswer ok(std::string body) { return FakeAnswer{200, "200 OK", std::move(body), {}, {}}; }
  static FakeAnswer answer(int code, std::string text) { return FakeAnswer{code, std::move(text), "", {}, {}}; }
  static FakeAnswer fail(Error err) { return FakeAnswer{0, "", "", std::move(err), {}}; }
  static FakeAnswer cut(std::string partial, Error err) {
    return FakeAnswer{200, "200 OK", std::move(partial), {}, std::move(err)};
  }
  // A 200 answer whose head announces the length of `body`.
  static FakeAnswer sized(std::string body) {
    FakeAnswer a = ok(std::move(body));
    a.announceLength = true;
    return a;
  }
};

// The n-th request of a URL gets the n-th scripted answer; the last one repeats. URLs without a
// script get "404 Not Found". Bodies arrive in pieces of `pieceSize` bytes. Thread-safe.
class FakeHttp : public HttpClient {
 public:
  explicit FakeHttp(size_t pieceSize = 5) : pieceSize_(pieceSize) {}

  void script(const std::string& url, std::vector<FakeAnswer> answers) {
    std::lock_guard lock(mu_);
    scripts_[url] = std::move(answers);
  }

  // Number of requests made for `url`.
  int requests(const std::string& url) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(url);
    return it == counts_.end() ? 0 : it->second;
  }
  // Every requested URL, in order.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  Error get(const std::string& url, ResponseHandler& handler, uint64_t maxBodyBytes) override {
    FakeAnswer answer = next(url);
    if (answer.error) return answer.error;
    ResponseHead head;
    head.status = answer.status;
    head.statusText = answer.statusText;
    if (answer.announceLength) head.contentLength = answer.body.size();
    // As the real client: the status decides first; only a 200 is refused for its announced length.
    if (head.status == 200 && head.contentLength && *head.contentLength > maxBodyBytes) {
      return bodyLimitError(url, maxBodyBytes);
    }
    if (Error err = handler.onHead(head)) return err;
    std::string_view body = answer.body;
    uint64_t delivered = 0;
    while (!body.empty()) {
      const size_t n = std::min(body.size(), pieceSize_);
      delivered += n;
      if (delivered > maxBodyBytes) return bodyLimitError(url, maxBodyBytes);
      if (Error err = handler.onBody(body.substr(0, n))) return err;
      body.remove_prefix(n);
    }
    return answer.bodyError;
  }

 private:
  FakeAnswer next(const std::string& url) {
    std::lock_guard lock(mu_);
    log_.push_back(url);
    const int n = counts_[url]++;
    auto it = scripts_.find(url);
    if (it == scripts_.end() || it->second.empty()) return FakeAnswer::answer(404, "404 Not Found");
    const auto& answers = it->second;
    return answers[std::min(static_cast<size_t>(n), answers.size() - 1)];
  }

  const size_t pieceSize_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<FakeAnswer>> scripts_;
  std::map<std::string, int> counts_;
  std::vector<std::string> log_;
};

}  // namespace norv::testkit

// http_probe: fetches URLs with the real HTTP client and prints one JSON line per URL, in the
// order given: {"url","ok","status","bytes","sha256","error","timeout"}. A test tool.
//
//   http_probe [--timeout-ms N] [--buffer-bytes N] [--sequential] URL...
//
// By default every URL is fetched from its own thread, all at once, through one client (the
// shared one, or a new one when an option changes a setting).
// --sequential fetches them one after another from one thread through the same client.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "transfer/http_client.h"

namespace {

using norv::Error;
using norv::HttpClient;
using norv::ResponseHandler;

// Passes everything on and remembers the status text of the answer.
class StatusRecorder final : public ResponseHandler {
 public:
  StatusRecorder(ResponseHandler& inner, std::string& status) : inner_(inner), status_(status) {}
  Error onHead(const norv::ResponseHead& head) override {
    status_ = head.statusText;
    return inner_.onHead(head);
  }
  Error onBody(std::string_view bytes) override { return inner_.onBody(bytes); }

 private:
  ResponseHandler& inner_;
  std::string& status_;
};

class RecordingClient final : public HttpClient {
 public:
  explicit RecordingClient(HttpClient& real) : real_(real) {}
  Error get(const std::string& url, ResponseHandler& handler, uint64_t maxBodyBytes) override {
    StatusRecorder recorder(handler, status);
    return real_.get(url, recorder, maxBodyBytes);
  }
  std::string status;

 private:
  HttpClient& real_;
};

nlohmann::json fetch(HttpClient& client, const std::string& url) {
  RecordingClient recording(client);
  auto body = norv::httpGetBytes(recording, url, uint64_t{1} << 30);
  nlohmann::json out;
  out["url"] = url;
  out["ok"] = body.ok();
  out["status"] = recording.status;
  if (body.ok()) {
    out["bytes"] = body->size();
    out["sha256"] = norv::sha256Hex(*body);
  } else {
    out["error"] = body.error().message();
    out["timeout"] = body.error().is(norv::ErrorKind::kTimeout);
  }
  return out;
}

int usage() {
  std::fputs("usage: http_probe [--timeout-ms N] [--buffer-bytes N] [--sequential] URL...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  norv::HttpOptions options;
  bool ownClient = false;
  bool sequential = false;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout-ms" && i + 1 < argc) {
      options.timeout = std::chrono::milliseconds(std::atol(argv[++i]));
      ownClient = true;
    } else if (arg == "--buffer-bytes" && i + 1 < argc) {
      options.bodyBufferBytes = static_cast<size_t>(std::atol(argv[++i]));
      ownClient = true;
    } else if (arg == "--sequential") {
      sequential = true;
    } else if (arg.rfind("--", 0) == 0) {
      return usage();
    } else {
      urls.push_back(arg);
    }
  }
  if (urls.empty()) return usage();

  std::unique_ptr<HttpClient> own;
  if (ownClient) own = norv::newCurlHttpClient(options);
  HttpClient& client = own ? *own : norv::httpClient();

  std::vector<nlohmann::json> results(urls.size());
  if (sequential) {
    for (size_t i = 0; i < urls.size(); ++i) results[i] = fetch(client, urls[i]);
  } else {
    // All threads start their request together.
    std::mutex mu;
    std::condition_variable cv;
    size_t ready = 0;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < urls.size(); ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock lock(mu);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return ready == urls.size(); });
        }
        results[i] = fetch(client, urls[i]);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& r : results) std::printf("%s\n", r.dump().c_str());
  return 0;
}

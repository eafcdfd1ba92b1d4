// The HTTP client on libcurl.
//
// libcurl cannot share one connection cache between easy handles that run at the same time on
// different threads, yet HTTP/2 requests of all download workers must share one connection. So
// one multi handle owns every transfer and is driven by one I/O thread; callers hand their
// transfer over through a queue (curl_multi_wakeup) and block until it ends. Heads and body bytes
// travel back through a small per-transfer buffer, so that the response handler runs on the
// caller's thread (hashing and disk writes of the workers stay parallel). A full buffer pauses
// the transfer (CURL_WRITEFUNC_PAUSE); the caller asks the I/O thread to resume it once drained.
//
// The I/O thread is the bottleneck of a fast download, so it does little per piece: the caller is
// woken only once the buffer is half full, the transfer paused or ended, or bytes have waited
// through a quiet spell of a few milliseconds (at most 50 ms on a stream that trickles); the
// caller then takes the whole buffer by swapping in an empty one. Buffers are reserved at full
// size and recycled across requests, so that their pages stay mapped instead of faulting in anew
// for every request.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "common/quote.h"
#include "transfer/curl_transfer.h"
#include "transfer/http_client.h"
#include "transfer/http_client_internal.h"
#include "transfer/net_env.h"

namespace norv {

namespace {

// Body buffers are reserved up to this size; larger limits grow them as bytes arrive.
constexpr size_t kMaxReservedBuffer = 4 << 20;
// Body buffers kept for later requests: two for each of a few requests at a time.
constexpr size_t kPooledBuffers = 12;
// A transfer that received nothing for this long hands over the body bytes that wait, however few.
constexpr int kQuietMs = 5;
// Bytes of a stream that trickles without a quiet spell are handed over after this long at most.
constexpr std::chrono::milliseconds kLongestWait{50};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpOptions& options) : options_(options) {
    globalInit();
    multiHandle_.reset(curl_multi_init());
    multi_ = multiHandle_.get();
    if (multi_ == nullptr) return;  // every request then fails with a message that says so
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
    io_ = std::thread([this] { ioLoop(); });
  }

  ~CurlHttpClient() override {
    if (multi_ == nullptr) return;
    {
      std::lock_guard lock(queueMu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    io_.join();
  }

  Error get(const std::string& url, ResponseHandler& handler, uint64_t maxBodyBytes) override;

 private:
  enum class CommandKind { kAdd, kResume, kCancel };
  struct Command {
    CommandKind kind;
    std::shared_ptr<Transfer> transfer;
  };

  const NetEnv& netEnv() {
    std::call_once(envOnce_, [this] { env_ = readNetEnv(); });
    return env_;
  }

  void post(CommandKind kind, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(queueMu_);
      queue_.push_back(Command{kind, std::move(t)});
    }
    curl_multi_wakeup(multi_);
  }

  // An empty body buffer, from the pool when it has one.
  std::string takeBuffer();
  // Puts `buffer` back into the pool, or frees it when the pool is full.
  void giveBack(std::string buffer);

  // Hands the head and the body of `t` to `handler` on the calling thread as they arrive, until
  // the transfer has ended and everything is delivered, or the handler fails (its error is
  // returned and the transfer is cancelled and waited for). `chunk` is the buffer swapped in.
  Error deliver(const std::shared_ptr<Transfer>& t, ResponseHandler& handler, std::string& chunk);
  void ioLoop();
  void finish(CURL* easy, CURLcode code);
  // Asks the callers of transfers that got no body bytes in the last round to take what waits.
  // Returns whether bytes still wait that no caller was asked for yet.
  bool flushQuietTransfers();

  const HttpOptions options_;
  FreedBy<CURLM, curl_multi_cleanup> multiHandle_;
  CURLM* multi_ = nullptr;  // multiHandle_'s, for the many calls that take it
  std::thread io_;

  std::once_flag envOnce_;
  NetEnv env_;

  std::mutex queueMu_;
  std::deque<Command> queue_;
  bool stop_ = false;

  // Body buffers of finished requests; two per request in flight, a handful kept.
  std::mutex poolMu_;
  std::vector<std::string> pool_;

  // I/O thread only.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

std::string CurlHttpClient::takeBuffer() {
  {
    std::lock_guard lock(poolMu_);
    if (!pool_.empty()) {
      std::string buffer = std::move(pool_.back());
      pool_.pop_back();
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(std::min(options_.bodyBufferBytes, kMaxReservedBuffer));
  return buffer;
}

void CurlHttpClient::giveBack(std::string buffer) {
  buffer.clear();
  std::lock_guard lock(poolMu_);
  if (pool_.size() < kPooledBuffers) pool_.push_back(std::move(buffer));
}

Error CurlHttpClient::get(const std::string& url, ResponseHandler& handler, uint64_t maxBodyBytes) {
  const NetEnv& env = netEnv();
  bool https = false;
  if (Error err = checkRequestURL(url, &https)) return err;

  auto t = std::make_shared<Transfer>();
  t->bufferLimit = options_.bodyBufferBytes == 0 ? 1 : options_.bodyBufferBytes;
  t->wakeBytes = std::max<size_t>(1, t->bufferLimit / 2);
  t->maxBodyBytes = maxBodyBytes;
  if (multi_ != nullptr) t->easy.reset(curl_easy_init());
  if (!t->easy) return Error::make("Get " + quoteString(url) + ": cannot create a transfer");
  if (Error err = configureTransfer(*t, url, https, env, options_.timeout)) return err;
  t->body = takeBuffer();
  std::string chunk = takeBuffer();
  post(CommandKind::kAdd, t);

  Error handlerErr = deliver(t, handler, chunk);
  // Finished: the I/O thread no longer touches the body buffer.
  giveBack(std::move(t->body));
  giveBack(std::move(chunk));
  if (handlerErr) return handlerErr;
  const bool ok = t->result == CURLE_OK || (t->stoppedAfterHead && t->result == CURLE_WRITE_ERROR);
  if (ok) return {};
  return transferFailure(url, *t, env);
}

Error CurlHttpClient::deliver(const std::shared_ptr<Transfer>& t, ResponseHandler& handler, std::string& chunk) {
  Error handlerErr;
  bool headDelivered = false;
  std::unique_lock lock(t->mu);
  while (!handlerErr) {
    t->cv.wait(lock, [&] {
      return (t->headReady && !headDelivered) || t->body.size() >= t->wakeBytes || t->paused ||
             (t->flush && !t->body.empty()) || t->finished;
    });
    if (t->headReady && !headDelivered) {
      headDelivered = true;
      const ResponseHead head = t->head;
      lock.unlock();
      handlerErr = handler.onHead(head);
      lock.lock();
    } else if (!t->body.empty()) {
      chunk.clear();
      chunk.swap(t->body);  // hands the emptied buffer's capacity back for reuse
      const bool resume = t->paused;
      t->paused = false;
      t->flush = false;
      lock.unlock();
      if (resume) post(CommandKind::kResume, t);
      handlerErr = handler.onBody(chunk);
      lock.lock();
    } else {
      return {};  // finished and drained
    }
  }
  if (!t->finished) {
    lock.unlock();
    post(CommandKind::kCancel, t);
    lock.lock();
    t->cv.wait(lock, [&] { return t->finished; });
  }
  return handlerErr;
}

void CurlHttpClient::finish(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  std::string errorText(t->errorBuffer, strnlen(t->errorBuffer, sizeof t->errorBuffer));
  std::lock_guard lock(t->mu);
  t->easy.reset();
  t->result = code;
  t->errorText = std::move(errorText);
  t->finished = true;
  t->cv.notify_all();
}

bool CurlHttpClient::flushQuietTransfers() {
  bool waiting = false;
  std::chrono::steady_clock::time_point now{};
  for (auto& [easy, t] : active_) {
    const bool quiet = !t->gotBody;
    t->gotBody = false;
    std::lock_guard lock(t->mu);
    if (t->flush || t->body.empty() || t->body.size() >= t->wakeBytes) continue;
    if (now == std::chrono::steady_clock::time_point{}) now = std::chrono::steady_clock::now();
    if (quiet || now - t->waitingSince >= kLongestWait) {
      t->flush = true;
      t->cv.notify_all();
    } else {
      waiting = true;
    }
  }
  return waiting;
}

void CurlHttpClient::ioLoop() {
  std::deque<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(queueMu_);
      if (stop_) break;
      commands.swap(queue_);
    }
    for (Command& c : commands) {
      switch (c.kind) {
        case CommandKind::kAdd: {
          CURL* easy = c.transfer->easy.get();
          active_[easy] = c.transfer;
          if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
            std::snprintf(c.transfer->errorBuffer, sizeof c.transfer->errorBuffer, "%s", curl_multi_strerror(mc));
            finish(easy, CURLE_FAILED_INIT);
          }
          break;
        }
        case CommandKind::kResume:
          if (c.transfer->easy && active_.count(c.transfer->easy.get()) != 0) {
            curl_easy_pause(c.transfer->easy.get(), CURLPAUSE_CONT);
          }
          break;
        case CommandKind::kCancel:
          if (c.transfer->easy && active_.count(c.transfer->easy.get()) != 0) {
            finish(c.transfer->easy.get(), CURLE_ABORTED_BY_CALLBACK);
          }
          break;
      }
    }
    commands.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    // Bytes that wait below the wake-up mark are handed over after a short quiet spell at most.
    const bool waiting = flushQuietTransfers();
    curl_multi_poll(multi_, nullptr, 0, waiting ? kQuietMs : 1000, nullptr);
  }
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    std::lock_guard lock(t->mu);
    t->easy.reset();
    t->result = CURLE_ABORTED_BY_CALLBACK;
    t->finished = true;
    t->cv.notify_all();
  }
  active_.clear();
}

HttpClient* testClient = nullptr;
std::once_flag httpOnce;
HttpClient* sharedClient = nullptr;

}  // namespace

std::unique_ptr<HttpClient> newCurlHttpClient(const HttpOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

HttpClient& httpClient(const HttpOptions& options) {
  if (testClient != nullptr) return *testClient;
  std::call_once(httpOnce, [&] {
    sharedClient = new CurlHttpClient(options);  // lives until the process ends
  });
  return *sharedClient;
}

void setHttpClientForTesting(HttpClient* client) { testClient = client; }

}  // namespace norv

#include "common/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace norv {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

std::string Sha256::finishHex() { return digestText(finish()); }

std::string digestText(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

namespace {

// Larger files are read ahead on a second thread; smaller ones are not worth starting one.
constexpr uint64_t kReadAheadMinBytes = 4 * kHashBufferSize;
constexpr size_t kReadAheadBuffers = 3;

Error hashInline(File& file, Sha256& h) {
  std::unique_ptr<char[]> buf(new char[kHashBufferSize]);
  for (;;) {
    auto n = file.read({buf.get(), kHashBufferSize});
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    h.update({buf.get(), *n});
  }
}

// The buffers of the last read-ahead, kept for the next one: memory freed and taken back for
// every file would be paged in anew each time.
std::mutex spareMu;
std::unique_ptr<char[]> spareBlock;

std::unique_ptr<char[]> takeBlock() {
  {
    std::lock_guard lock(spareMu);
    if (spareBlock) return std::move(spareBlock);
  }
  return std::unique_ptr<char[]>(new char[kReadAheadBuffers * kHashBufferSize]);
}

void giveBackBlock(std::unique_ptr<char[]> block) {
  std::lock_guard lock(spareMu);
  if (!spareBlock) spareBlock = std::move(block);
}

// A ring of buffers that one reader thread fills from the file while the caller hashes the
// buffers already filled, in order. The reader stops at the end of the file or at the first read
// error, which the caller gets after hashing everything read before it.
class ReadAhead {
 public:
  explicit ReadAhead(File& file) : file_(file), block_(takeBlock()) {
    for (size_t i = 0; i < kReadAheadBuffers; ++i) buffers_[i].data = block_.get() + i * kHashBufferSize;
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    freed_.notify_one();
    if (reader_.joinable()) reader_.join();
    giveBackBlock(std::move(block_));
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the reader; throws std::system_error when no thread can be started.
  void start() { reader_ = std::thread([this] { readLoop(); }); }

  Error hashAll(Sha256& h) {
    for (uint64_t i = 0;; ++i) {
      std::unique_lock lock(mu_);
      filled_.wait(lock, [&] { return filledCount_ > i || done_; });
      if (filledCount_ <= i) return error_;  // everything read has been hashed
      const Buffer& b = buffers_[i % kReadAheadBuffers];
      lock.unlock();
      h.update({b.data, b.size});
      lock.lock();
      ++hashedCount_;
      lock.unlock();
      freed_.notify_one();
    }
  }

 private:
  struct Buffer {
    char* data = nullptr;
    size_t size = 0;
  };

  void readLoop() {
    for (uint64_t i = 0;; ++i) {
      {
        std::unique_lock lock(mu_);
        freed_.wait(lock, [&] { return i - hashedCount_ < kReadAheadBuffers || stop_; });
        if (stop_) return;
      }
      Buffer& b = buffers_[i % kReadAheadBuffers];
      auto n = file_.read({b.data, kHashBufferSize});
      {
        std::lock_guard lock(mu_);
        if (!n.ok()) {
          error_ = n.error();
          done_ = true;
        } else if (*n == 0) {
          done_ = true;
        } else {
          b.size = *n;
          ++filledCount_;
        }
      }
      filled_.notify_one();
      if (!n.ok() || *n == 0) return;
    }
  }

  File& file_;
  std::unique_ptr<char[]> block_;
  std::array<Buffer, kReadAheadBuffers> buffers_;
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable filled_;  // the reader filled a buffer or stopped
  std::condition_variable freed_;   // the caller hashed a buffer or asks the reader to stop
  uint64_t filledCount_ = 0;        // buffers filled since the start
  uint64_t hashedCount_ = 0;        // buffers hashed and free again
  bool done_ = false;               // the reader met the end of the file or error_
  bool stop_ = false;
  Error error_;
};

// Hashes `file` with reads running ahead on a second thread when one can be started.
Error hashReadingAhead(File& file, Sha256& h) {
  ReadAhead ahead(file);
  try {
    ahead.start();
  } catch (const std::system_error&) {
    return hashInline(file, h);
  }
  return ahead.hashAll(h);
}

}  // namespace

Result<std::string> fileSha256Hex(Env& env, const Path& path) {
  auto file = env.open(path, OpenMode::kRead);
  if (!file.ok()) return file.error();
  // The size only chooses how to read; a file that cannot be stat'ed is read on this thread.
  auto info = env.stat(path);
  const bool large = info.ok() && info->size >= kReadAheadMinBytes;
  Sha256 h;
  Error err = large ? hashReadingAhead(**file, h) : hashInline(**file, h);
  if (err) return err;
  (void)(*file)->close();
  return h.finishHex();
}

}  // namespace norv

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

namespace {

// SHA-256 as the default provider implements it, looked up once for the process. Started with
// EVP_sha256(), every hash would look the implementation up anew in OpenSSL's method store, under
// a lock that the hashing threads share: more work than hashing a small file. The reference is
// kept until the process ends.
const EVP_MD* sha256Method() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256Method(), nullptr) != 1) {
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

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

namespace {

// Blocks of a file read ahead that may be in flight at once.
constexpr size_t kReadAheadBuffers = 3;

// Adds `n` to the progress counter, if there is one.
void countHashed(std::atomic<uint64_t>* counter, size_t n) {
  if (counter != nullptr) counter->fetch_add(n, std::memory_order_relaxed);
}

Error hashInline(File& file, Sha256& h, char* buf, std::atomic<uint64_t>* hashed, BlockObserver* observer,
                 std::optional<uint64_t> size) {
  return forEachBlock(file, {buf, kHashBufferSize}, [&](std::string_view block) {
    if (observer != nullptr) observer->block(block);
    h.update(block);
    countHashed(hashed, block.size());
    return Error();
  }, size);
}

// A ring of buffers that one reader thread fills from the file while the caller hashes the
// buffers already filled, in order. The reader stops at the end of the file or at the first read
// error, which the caller gets after hashing everything read before it.
class ReaderThread {
 public:
  ReaderThread(File& file, char* block, BlockObserver* observer) : file_(file), observer_(observer) {
    for (size_t i = 0; i < kReadAheadBuffers; ++i) buffers_[i].data = block + i * kReadAheadBlockSize;
  }
  ~ReaderThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    freed_.notify_one();
    if (reader_.joinable()) reader_.join();
  }
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Starts the reader; throws std::system_error when no thread can be started.
  void start() {
    reader_ = std::thread([this] { readLoop(); });
  }

  Error hashAll(Sha256& h, std::atomic<uint64_t>* hashed) {
    for (uint64_t i = 0;; ++i) {
      std::unique_lock lock(mu_);
      filled_.wait(lock, [&] { return filledCount_ > i || done_; });
      if (filledCount_ <= i) return error_;  // everything read has been hashed
      const Buffer& b = buffers_[i % kReadAheadBuffers];
      lock.unlock();
      h.update({b.data, b.size});
      countHashed(hashed, b.size);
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
      auto n = file_.read({b.data, kReadAheadBlockSize});
      {
        std::lock_guard lock(mu_);
        if (!n.ok()) {
          error_ = n.error();
          done_ = true;
        } else if (*n == 0) {
          done_ = true;
        } else {
          b.size = *n;
        }
      }
      // The reader sees each block before the hasher does, while the hasher is busy with earlier
      // ones: what the observer does with it costs the caller no time.
      if (n.ok() && *n > 0) {
        if (observer_ != nullptr) observer_->block({b.data, b.size});
        std::lock_guard lock(mu_);
        ++filledCount_;
      }
      filled_.notify_one();
      if (!n.ok() || *n == 0) return;
    }
  }

  File& file_;
  BlockObserver* observer_;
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

}  // namespace

FileHasher::FileHasher() : buffer_(new char[kHashBufferSize]) {}
FileHasher::~FileHasher() = default;

Result<Digest> FileHasher::hash(Env& env, const Path& path, uint64_t sizeHint, std::atomic<uint64_t>* hashedBytes,
                                BlockObserver* observer, ReadAhead readAhead) {
  auto file = env.open(path, OpenMode::kRead);
  if (!file.ok()) return file.error();
  // The size lets a file that fits in one read be read with one call; a file that cannot say it
  // is read to the end that a read reports.
  std::optional<uint64_t> size;
  if (auto asked = (*file)->size(); asked.ok()) size = *asked;
  if (observer != nullptr && (!size || !observer->wants(*size))) observer = nullptr;
  Sha256 h;
  Error err;
  bool done = false;
  if (readAhead == ReadAhead::kWhenLarge && sizeHint >= kReadAheadMinBytes) {
    if (!readAhead_) readAhead_.reset(new char[kReadAheadBuffers * kReadAheadBlockSize]);
    ReaderThread ahead(**file, readAhead_.get(), observer);
    try {
      ahead.start();
      err = ahead.hashAll(h, hashedBytes);
      done = true;
    } catch (const std::system_error&) {
      // No thread to read ahead: read here.
    }
  }
  if (!done) err = hashInline(**file, h, buffer_.get(), hashedBytes, observer, size);
  if (err) return err;
  (void)(*file)->close();
  return h.finish();
}

Result<std::string> fileSha256Hex(Env& env, const Path& path) {
  // The size only chooses how to read; a file that cannot be stat'ed is read on this thread.
  auto info = env.stat(path);
  FileHasher hasher;
  auto digest = hasher.hash(env, path, info.ok() ? info->size : 0);
  if (!digest.ok()) return digest.error();
  return digestText(*digest);
}

}  // namespace norv

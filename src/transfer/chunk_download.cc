// Downloading one chunk into the chunk cache: a status query first, then up to three attempts
// that stream the body into a new "<chunk path>.<token>.part" and SHA-256 together and publish it
// by renaming.
#include "transfer/chunk_download.h"

#include "common/file_ops.h"
#include "common/path.h"
#include "common/quote.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/unicode.h"
#include "release/chunk_cache.h"
#include "release/layout.h"
#include "release/records.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace norv {

namespace {

constexpr int kAttempts = 3;
constexpr Millis kPauseUnit{400};  // the pause after attempt n is n * n * kPauseUnit
constexpr int kRemoveAttempts = 10;
constexpr int kRenameAttempts = 30;
constexpr Millis kFileOpPause{50};

// One attempt's answer: the temporary file is created only when a 200 head arrives, and every
// body piece goes to the file first, then to the hash.
class ChunkAttempt final : public ResponseHandler {
 public:
  ChunkAttempt(Env& env, const std::string& url, const Path& dst) : env_(env), url_(url), dst_(dst) {}

  Error onHead(const ResponseHead& head) override {
    headSeen_ = true;
    if (head.status != 200) return statusError(url_, head.statusText);
    auto temp = createTempBeside(env_, dst_);
    if (!temp.ok()) return temp.error();
    temp_ = std::move(temp.value());
    return {};
  }

  Error onBody(std::string_view bytes) override {
    if (!temp_.file) return {};
    if (Error err = temp_.file->write(bytes)) return err;
    hash_.update(bytes);
    return {};
  }

  bool headSeen() const { return headSeen_; }
  bool fileCreated() const { return !temp_.path.empty(); }
  const Path& tempPath() const { return temp_.path; }
  // Closes the file and gives its close error.
  Error close() {
    Error err = temp_.file->close();
    temp_.file.reset();
    return err;
  }
  // Closes the file if still open, ignoring the result, and removes it (best effort).
  void discard() {
    if (temp_.file) {
      (void)temp_.file->close();
      temp_.file.reset();
    }
    (void)retryRemove(env_, temp_.path, kRemoveAttempts, kFileOpPause);
  }
  std::string digestText() { return hash_.finishHex(); }

 private:
  Env& env_;
  const std::string& url_;
  const Path& dst_;
  bool headSeen_ = false;
  TempFile temp_;
  Sha256 hash_;
};

// One attempt: no error when the chunk has been published at `dst`.
Error fetchChunkAttempt(const ChunkSource& source, const std::string& url, const Path& dst, const std::string& hash,
                        uint64_t maxBytes) {
  Env& env = source.env != nullptr ? *source.env : defaultEnv();
  HttpClient& http = source.http != nullptr ? *source.http : httpClient();
  ChunkAttempt attempt(env, url, dst);
  Error err = http.get(url, attempt, maxBytes);
  if (err) {
    if (attempt.fileCreated()) attempt.discard();
    // A 200 body longer than the chunk can be is a body of another length: the chunk's own
    // failure, as for one of the right length with other content.
    if (err.is(ErrorKind::kTooLarge)) return Error::make("chunk hash mismatch");
    return err;
  }
  if (!attempt.fileCreated()) {
    // A client that reports success must have delivered a head.
    return Error::make("GET " + url + ": no answer");
  }
  if (Error closeErr = attempt.close()) {
    attempt.discard();
    return closeErr;
  }
  if (attempt.digestText() != hash) {
    attempt.discard();
    return Error::make("chunk hash mismatch");
  }
  if (Error renameErr = retryRename(env, attempt.tempPath(), dst, kRenameAttempts, kFileOpPause)) {
    attempt.discard();
    return renameErr;
  }
  (void)env.touch(dst);
  return {};
}

}  // namespace

bool isTimeoutErr(const Error& err) {
  if (err.ok()) return false;
  if (err.is(ErrorKind::kTimeout)) return true;
  return containsNoCase(err.message(), "context deadline exceeded") || containsNoCase(err.message(), "timeout");
}

bool isHTTP2InternalErr(const Error& err) {
  if (err.ok()) return false;
  return containsNoCase(err.message(), "internal_error") && containsNoCase(err.message(), "stream");
}

Result<Path> downloadChunkToCache(const ChunkSource& source, const std::string& hash, uint64_t maxBytes) {
  Env& env = source.env != nullptr ? *source.env : defaultEnv();
  const Path dst = chunkCachePath(source.cacheDir, hash);
  if (dst.empty()) return Error::make("chunk digest too short: " + quoteString(hash));

  if (env.stat(dst).ok()) {
    (void)env.touch(dst);
    return dst;
  }
  if (Error err = ensureDir(env, parentPath(dst))) return err;

  const std::string url = chunkURL(source.baseURL, hash);
  Error lastErr;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    lastErr = fetchChunkAttempt(source, url, dst, hash, maxBytes);
    if (lastErr.ok()) return dst;
    if (!isTimeoutErr(lastErr) && !isHTTP2InternalErr(lastErr)) return lastErr;
    if (attempt == kAttempts) break;
    env.sleepFor(kPauseUnit * (attempt * attempt));
  }
  return lastErr;
}

}  // namespace norv

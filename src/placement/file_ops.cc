/*
 * Renames, removes and opens files while another process may briefly hold them. Errors are sorted
 * by the wording of their messages, and that decides whether an operation is tried again, given up
 * or, for a rename, replaced by a copy. The retry loops share one pattern: try, return on success
 * or on an error that waiting can't cure, otherwise sleep and lengthen the pause. A rename that
 * can't be done in place ends in the copying move, which itself uses the retrying remove for both
 * the destination and the source.
 */
#include "placement/file_ops.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace norv {

namespace {

// Doubling stops at the first pause that is not below this: starting from 50 ms the pauses run 50,
// 100, 200, 400, 800, 1600, 1600 and so on.
constexpr Millis kRenameRemoveCeiling{1000};
constexpr Millis kOpenCeiling{500};
constexpr size_t kMoveBufferSize = size_t{1} << 20;

// Removing whatever is in the way before a copy: short, since creating the destination reports
// anything that is still there.
constexpr int kMoveClearAttempts = 3;
constexpr Millis kMoveClearPause{10};
constexpr int kMoveRemoveSourceAttempts = 10;
// If all ten attempts are retried, the pauses add up to 9550 ms, since the loop also sleeps after
// its last attempt.
constexpr Millis kMoveRemoveSourcePause{50};

// Only the message is lowered, and only its ASCII letters, so `first` and `second` must be given
// in lower case.
bool messageContains(const Error& err, std::string_view first, std::string_view second) {
  if (err.ok()) return false;
  std::string text = err.message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text.find(first) != std::string::npos || text.find(second) != std::string::npos;
}

// The pause after a retried failure grows until it reaches `ceiling`, and may pass it once.
Millis nextPause(Millis pause, Millis ceiling) { return pause < ceiling ? pause * 2 : pause; }

}  // namespace

bool isSharingViolation(const Error& err) {
  return messageContains(err, "being used by another process", "cannot access the file");
}

bool isAccessDenied(const Error& err) {
  return messageContains(err, "access is denied", "permission denied");
}

bool isCrossDeviceError(const Error& err) {
  return messageContains(err, "different disk drive", "cross-device link");
}

// A missing file counts as success, as there is nothing to unlock. Otherwise the owner's write bit
// is added and the other mode bits are kept.
Error removeReadOnly(Env& env, const Path& path) {
  auto info = env.stat(path);
  if (!info.ok()) {
    if (info.error().is(ErrorKind::kNotFound)) return {};
    return info.error();
  }
  if ((info->mode & 0200) != 0) return {};
  return env.setMode(path, info->mode | 0200);
}

// An error from the final removal means that `dst` is already complete and `src` is still there
// too.
Error moveFileCrossDevice(Env& env, const Path& src, const Path& dst) {
  (void)retryRemove(env, dst, kMoveClearAttempts, kMoveClearPause);

  auto in = env.open(src, OpenMode::kRead);
  if (!in.ok()) return in.error();
  File& source = **in;

  auto out = env.open(dst, OpenMode::kCreateTruncate);
  if (!out.ok()) {
    (void)source.close();
    return out.error();
  }
  File& target = **out;

  const auto closeBoth = [&] {
    (void)target.close();
    (void)source.close();
  };

  std::unique_ptr<char[]> buf(new char[kMoveBufferSize]);
  for (;;) {
    auto n = source.read({buf.get(), kMoveBufferSize});
    if (!n.ok()) {
      closeBoth();
      return n.error();
    }
    if (*n == 0) break;
    if (Error err = target.write({buf.get(), *n})) {
      closeBoth();
      return err;
    }
  }
  if (Error err = target.sync()) {
    closeBoth();
    return err;
  }
  // A failed close counts as a failed copy, so `src` is kept.
  if (Error err = target.close()) {
    (void)source.close();
    return err;
  }
  (void)source.close();
  // Only a complete, flushed and closed copy lets the source go.
  return retryRemove(env, src, kMoveRemoveSourceAttempts, kMoveRemoveSourcePause);
}

Error retryRename(Env& env, const Path& src, const Path& dst, int attempts, Millis sleep) {
  attempts = std::max(attempts, 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Error err = env.rename(src, dst);
    if (err.ok()) return {};
    // Waiting can't bring two drives together, so this goes straight to the copy without a pause.
    // Running out of attempts leads there as well.
    if (isCrossDeviceError(err)) break;
    const bool denied = isAccessDenied(err);
    // The read-only attribute that blocks a replace sits on the destination; the source only
    // has to be readable.
    if (denied) (void)removeReadOnly(env, dst);
    // Other errors, such as a missing source, must return here: the copying move starts by
    // removing `dst`.
    if (!denied && !isSharingViolation(err)) return err;
    env.sleepFor(sleep);
    sleep = nextPause(sleep, kRenameRemoveCeiling);
  }
  return moveFileCrossDevice(env, src, dst);
}

// Success means the path is gone, whoever removed it. Zero or negative `attempts` still gives one
// try.
Error retryRemove(Env& env, const Path& path, int attempts, Millis sleep) {
  attempts = std::max(attempts, 1);
  Error last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Error err = env.remove(path);
    if (err.ok() || err.is(ErrorKind::kNotFound)) return {};
    const bool denied = isAccessDenied(err);
    if (denied) (void)removeReadOnly(env, path);
    if (!denied && !isSharingViolation(err)) return err;
    last = err;
    env.sleepFor(sleep);
    sleep = nextPause(sleep, kRenameRemoveCeiling);
  }
  return last;
}

Result<std::unique_ptr<File>> openWithRetry(Env& env, const Path& path, int attempts, Millis sleep) {
  attempts = std::max(attempts, 1);
  Error last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto file = env.open(path, OpenMode::kRead);
    if (file.ok()) return file;
    // Unlike rename and remove, a denied open is returned at once.
    if (!isSharingViolation(file.error())) return file.error();
    last = file.error();
    env.sleepFor(sleep);
    sleep = nextPause(sleep, kOpenCeiling);
  }
  return last;
}

Error retryRename(const Path& src, const Path& dst, int attempts, Millis sleep) {
  return retryRename(defaultEnv(), src, dst, attempts, sleep);
}

Error retryRemove(const Path& path, int attempts, Millis sleep) {
  return retryRemove(defaultEnv(), path, attempts, sleep);
}

Result<std::unique_ptr<File>> openWithRetry(const Path& path, int attempts, Millis sleep) {
  return openWithRetry(defaultEnv(), path, attempts, sleep);
}

}  // namespace norv

#include "common/file_ops.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/temp_file.h"
#include "common/unicode.h"

namespace norv {

namespace {

constexpr Millis kRenameRemoveCeiling{1000};
constexpr Millis kOpenCeiling{500};
constexpr size_t kMoveBufferSize = size_t{1} << 20;

// Renaming a complete copy onto the destination: short, since the move is mostly the fallback
// of a rename that has waited for the destination already.
constexpr int kMovePlaceAttempts = 3;
constexpr Millis kMovePlacePause{10};
constexpr int kMoveRemoveSourceAttempts = 10;
constexpr Millis kMoveRemoveSourcePause{50};

bool messageContains(const Error& err, std::string_view first, std::string_view second) {
  if (err.ok()) return false;
  return containsNoCase(err.message(), first) || containsNoCase(err.message(), second);
}

// The pause after a retried failure grows until it reaches `ceiling`, and may pass it once.
Millis nextPause(Millis pause, Millis ceiling) { return pause < ceiling ? pause * 2 : pause; }

}  // namespace

bool isSharingViolation(const Error& err) {
  return messageContains(err, "being used by another process", "cannot access the file");
}

bool isAccessDenied(const Error& err) { return messageContains(err, "access is denied", "permission denied"); }

bool isCrossDeviceError(const Error& err) { return messageContains(err, "different disk drive", "cross-device link"); }

Error removeReadOnly(Env& env, const Path& path) {
  auto info = env.stat(path);
  if (!info.ok()) {
    if (info.error().is(ErrorKind::kNotFound)) return {};
    return info.error();
  }
  if ((info->mode & 0200) != 0) return {};
  return env.setMode(path, info->mode | 0200);
}

namespace {

// The rename loop of retryRename without its fallback: returns the last error.
Error renameRetrying(Env& env, const Path& src, const Path& dst, int attempts, Millis sleep, bool* crossDevice) {
  attempts = std::max(attempts, 1);
  Error err;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    err = env.rename(src, dst);
    if (err.ok()) return {};
    if (isCrossDeviceError(err)) {
      *crossDevice = true;
      return err;
    }
    const bool denied = isAccessDenied(err);
    // The read-only attribute that blocks a replace sits on the destination; the source only
    // has to be readable.
    if (denied) (void)removeReadOnly(env, dst);
    if (!denied && !isSharingViolation(err)) return err;
    env.sleepFor(sleep);
    sleep = nextPause(sleep, kRenameRemoveCeiling);
  }
  return err;
}

// Copies all of `source` into `target`, flushes it and closes it. Returns the first error;
// `target` is closed on every path.
Error copyInto(File& source, File& target) {
  std::unique_ptr<char[]> buf(new char[kMoveBufferSize]);
  if (Error err = forEachBlock(source, {buf.get(), kMoveBufferSize},
                               [&](std::string_view block) { return target.write(block); })) {
    (void)target.close();
    return err;
  }
  if (Error err = target.sync()) {
    (void)target.close();
    return err;
  }
  return target.close();
}

}  // namespace

Error moveFileCrossDevice(Env& env, const Path& src, const Path& dst, TempFileNotes* notes) {
  auto in = env.open(src, OpenMode::kRead);
  if (!in.ok()) return in.error();
  File& source = **in;

  // The copy goes to a new file beside the destination, which only a complete copy replaces:
  // the old file stays whole until then, whatever happens to the copy.
  auto temp = createTempBeside(env, dst, notes);
  if (!temp.ok()) {
    (void)source.close();
    return temp.error();
  }
  Error err = copyInto(source, *temp->file);
  (void)source.close();
  if (!err) {
    bool crossDevice = false;
    err = renameRetrying(env, temp->path, dst, kMovePlaceAttempts, kMovePlacePause, &crossDevice);
  }
  if (err) {
    (void)env.remove(temp->path);
    return err;
  }
  // Only a complete, flushed copy in place lets the source go.
  return retryRemove(env, src, kMoveRemoveSourceAttempts, kMoveRemoveSourcePause);
}

Error retryRename(Env& env, const Path& src, const Path& dst, int attempts, Millis sleep, TempFileNotes* notes) {
  bool crossDevice = false;
  Error err = renameRetrying(env, src, dst, attempts, sleep, &crossDevice);
  if (err.ok()) return {};
  if (!crossDevice && !isAccessDenied(err) && !isSharingViolation(err)) return err;
  return moveFileCrossDevice(env, src, dst, notes);
}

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
    if (!isSharingViolation(file.error())) return file.error();
    last = file.error();
    env.sleepFor(sleep);
    sleep = nextPause(sleep, kOpenCeiling);
  }
  return last;
}

}  // namespace norv

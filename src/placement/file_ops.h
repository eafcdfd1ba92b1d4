// File operations that survive files held open by other processes, read-only files and moves
// across drives. None of them prints or wraps an error: the underlying error comes back
// unchanged. Pauses go through Env::sleepFor. Safe from any thread (for different paths).
#pragma once

#include <memory>

#include "common/env.h"

namespace norv {

// Classifiers of an error's lower-cased message text. False for no error.
bool isSharingViolation(const Error& err);  // "being used by another process" / "cannot access the file"
bool isAccessDenied(const Error& err);      // "access is denied" / "permission denied"
bool isCrossDeviceError(const Error& err);  // "different disk drive" / "cross-device link"

// Makes `path` writable for its owner (adds 0200; on Windows clears the read-only attribute).
// A missing file is success.
Error removeReadOnly(Env& env, const Path& path);

// Moves `src` to `dst` by copying, flushing and deleting the source.
Error moveFileCrossDevice(Env& env, const Path& src, const Path& dst);

// Renames `src` onto `dst` with up to `attempts` tries, retrying sharing violations and access
// denied (clearing the read-only attribute of `dst`), pausing `sleep` and doubling it while below
// 1 s; falls back to moveFileCrossDevice after a cross-device error or when all attempts fail.
Error retryRename(Env& env, const Path& src, const Path& dst, int attempts, Millis sleep);

// Removes `path` (missing is success) with the retries of retryRename; returns the last error
// when all attempts fail.
Error retryRemove(Env& env, const Path& path, int attempts, Millis sleep);

// Opens `path` for reading, retrying only sharing violations (doubling below 500 ms).
Result<std::unique_ptr<File>> openWithRetry(Env& env, const Path& path, int attempts, Millis sleep);

}  // namespace norv

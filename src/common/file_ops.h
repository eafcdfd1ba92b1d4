// File operations that survive files held open by other processes, read-only files and moves
// across drives. None of them prints or wraps an error: the underlying error comes back
// unchanged. Pauses go through Env::sleepFor. They keep no state and take no locks, so any thread
// may call them, as long as two calls do not work on the same path at the same time.
//
// Retry schedule: after each retried failure the operation pauses for `sleep` and then doubles
// `sleep` if it was below the ceiling (1 s for rename and remove, 500 ms for open), so from 50 ms
// the pauses are 50, 100, 200, 400, 800, 1600, 1600, ... ms. The last attempt's failure is
// followed by its pause too. An `attempts` below 1 counts as 1.
#pragma once

#include <memory>

#include "common/env.h"
#include "common/temp_file.h"

namespace norv {

// Classifiers of an error's message text, lower-cased, paths included. False for no error.
// Another process holds the file open or has locked part of it:
bool isSharingViolation(const Error& err);  // "being used by another process" / "cannot access the file"
// Access was refused:
bool isAccessDenied(const Error& err);  // "access is denied" / "permission denied"
// A rename crossed drives or file systems:
bool isCrossDeviceError(const Error& err);  // "different disk drive" / "cross-device link"

// Makes `path` writable for its owner: adds 0200 to its mode (on Windows: clears the read-only
// attribute). A missing file (or missing folder on its path) and a file that is writable already
// are success without a change. Returns the error of the status query or of the change.
Error removeReadOnly(Env& env, const Path& path);

// Moves `src` to `dst` by copying, so that `dst` is always either the old file or the whole new
// one: copies `src` through one 1 MiB buffer into a new temporary file beside `dst`
// (createTempBeside, which tells `notes` of it), flushes it to stable storage and closes
// it, renames it onto `dst` (3 tries from 10 ms, retrying and clearing a read-only `dst` as
// retryRename does), and then returns the result of removing `src` (10 tries from 50 ms). Every
// file is closed exactly once on every path. A failed copy or rename removes the temporary file
// and leaves `dst` as it was; `src` is removed only once the copy stands at `dst`. No other file
// beside `dst` is touched, and the folder is not listed. Returns the first failing step's error
// unchanged.
Error moveFileCrossDevice(Env& env, const Path& src, const Path& dst, TempFileNotes* notes = nullptr);

// Renames `src` onto `dst`, replacing a file there, in up to `attempts` tries. Sharing
// violations and access denied are retried; after access denied the read-only attribute of `dst`
// (never of `src`) is cleared. Any other error is returned at once. A cross-device error leaves
// the loop at once, without a pause, for moveFileCrossDevice (with `notes`); so does the end of
// the attempts (after the last pause). Returns the rename's error, or moveFileCrossDevice's result.
Error retryRename(Env& env, const Path& src, const Path& dst, int attempts, Millis sleep,
                  TempFileNotes* notes = nullptr);

// Removes the file `path` in up to `attempts` tries. Nothing at `path` (kNotFound) is success.
// Sharing violations and access denied (after which the file's read-only attribute is cleared)
// are retried; any other error is returned at once; when all attempts fail, the last error is
// returned.
Error retryRemove(Env& env, const Path& path, int attempts, Millis sleep);

// Opens `path` for reading in up to `attempts` tries, retrying only sharing violations (the
// pause doubles while below 500 ms). Any other error, a missing file included, is returned at
// once; when all attempts fail, the last error is returned. The caller closes the file.
Result<std::unique_ptr<File>> openWithRetry(Env& env, const Path& path, int attempts, Millis sleep);

}  // namespace norv

// Win32 error codes as Error values: "<op> <path>: <English system text>".
#include <windows.h>

#include <string>

#include "common/os_error.h"
#include "common/wide_win.h"

namespace norv {

namespace {

// The English system messages for the codes that file operations meet. The classifiers of the
// placement code read these phrases, so they must not depend on the display language of the
// machine (a Chinese Windows without English resources answers in Chinese) nor on Wine's own,
// shorter wording ("Sharing violation.").
struct KnownText {
  DWORD code;
  const char* text;
};
// Searched from front to back by systemErrorText, ahead of the system's own messages. Each code
// stands here once, and a text must not be empty, since an empty result sends the lookup on to
// FormatMessageW. Changing a phrase can change how code that reads it classifies the error.
constexpr KnownText kEnglishTexts[] = {
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_USER_MAPPED_FILE, "The requested operation cannot be performed on a file with a user-mapped section open."},
    {ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
    {ERROR_DELETE_PENDING, "The operation could not be completed because a delete is pending."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

// Asks Windows for the text of `code` in one language and returns it as narrowed text without its
// line end. An empty result means there is no such message in that language, which lets the caller
// try another.
std::string formatMessageIn(DWORD code, WORD language) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory it allocates, so the address of
  // buf is passed under a cast and the block is released with LocalFree. IGNORE_INSERTS leaves
  // marks such as %1 as they are, because no arguments are given to fill them.
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  // Copies the n characters so that the system's block can be freed before trimming and
  // conversion.
  std::wstring text(buf, n);
  ::LocalFree(buf);
  // System messages usually end in a line break: "Access is denied.\r\n" loses two characters
  // here, and the full stop stays.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return narrow(text);
}

}  // namespace

// Tries four sources in turn until one gives text: the fixed table, the system's US English
// message, its message in the default language, and last the bare number.
std::string systemErrorText(int code) {
  // Reading the message must not disturb the caller's view of the last error.
  const DWORD saved = ::GetLastError();
  // Win32 codes are unsigned. A negative int keeps its bits, so -1 is looked up, and if need be
  // printed, as 4294967295.
  const auto dw = static_cast<DWORD>(code);
  std::string text;
  for (const KnownText& known : kEnglishTexts) {
    if (known.code == dw) text = known.text;
  }
  if (text.empty()) text = formatMessageIn(dw, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // Reached when English resources are not installed; the text may then be in another language, so
  // callers cannot rely on its wording.
  if (text.empty()) text = formatMessageIn(dw, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  // Makes sure that a message built from this is not left without a reason, even for a code the
  // system does not know.
  if (text.empty()) text = "Windows error " + std::to_string(dw) + ".";
  ::SetLastError(saved);
  return text;
}

namespace {
constexpr DWORD kWsaTimedOut = 10060;  // WSAETIMEDOUT, without pulling in winsock
}  // namespace

// Decides by number, not by text, so the kind is the same whatever language the message came in.
ErrorKind systemErrorKind(int code) {
  const auto dw = static_cast<DWORD>(code);
  // A network path that was not found counts as missing, like an absent file or folder.
  if (dw == ERROR_FILE_NOT_FOUND || dw == ERROR_PATH_NOT_FOUND || dw == ERROR_BAD_NETPATH) return ErrorKind::kNotFound;
  // Time-outs have different numbers for system calls, waits and sockets; all three give the same
  // kind.
  if (dw == ERROR_TIMEOUT || dw == WAIT_TIMEOUT || dw == kWsaTimedOut) return ErrorKind::kTimeout;
  return ErrorKind::kOther;
}

}  // namespace norv

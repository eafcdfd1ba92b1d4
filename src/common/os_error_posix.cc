// errno values as Error values: "<op> <path>: <strerror>".
#include <cerrno>
#include <cstring>

#include "common/os_error.h"

namespace norv {

std::string systemErrorText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

ErrorKind systemErrorKind(int code) {
  if (code == ENOENT || code == ENOTDIR) return ErrorKind::kNotFound;
  if (code == ETIMEDOUT) return ErrorKind::kTimeout;
  return ErrorKind::kOther;
}

}  // namespace norv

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

Error osError(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += systemErrorText(code);
  const ErrorKind kind = (code == ENOENT || code == ENOTDIR) ? ErrorKind::kNotFound
                         : (code == ETIMEDOUT)               ? ErrorKind::kTimeout
                                                             : ErrorKind::kOther;
  return Error::make(std::move(message), kind);
}

}  // namespace norv

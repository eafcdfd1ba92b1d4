/*
 * Builds the message from the operation, path and system text, and takes the kind from the same
 * code.
 */
#include "common/os_error.h"

#include <string>

namespace norv {

Error osError(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += systemErrorText(code);
  return Error::make(std::move(message), systemErrorKind(code));
}

}  // namespace norv

// Path separators on POSIX hosts.
#include "common/path.h"

namespace norv {

char pathSeparator() { return '/'; }
bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace norv

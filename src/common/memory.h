// Giving memory back to the system before it is freed.
#pragma once

#include <cstddef>

namespace norv {

// Tells the host that the bytes in [begin, begin + length) will not be read again, so that the
// whole memory pages among them can go back to the system now instead of when the buffer is
// freed (a large buffer read once, front to back). The pages stay part of the buffer and read as
// zeros afterwards. Does nothing where the host has no such service. Any thread.
void releaseConsumedPages(const char* begin, size_t length);

}  // namespace norv

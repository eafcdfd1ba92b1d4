#include "common/memory.h"

namespace norv {

// Windows has no service that gives back part of a heap block for good; the buffers this is used
// for are freed right after they have been read.
void releaseConsumedPages(const char*, size_t) {}

// The Windows heap has no threshold that moves with what was freed.
void keepLargeBlocksReturnable() {}

}  // namespace norv

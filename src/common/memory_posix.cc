#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

#include "common/memory.h"

namespace norv {

void releaseConsumedPages(const char* begin, size_t length) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(begin) + length) / page * page;
  // Anonymous memory given back with MADV_DONTNEED reads as zeros on its next use, which keeps
  // the buffer (and the allocator's own use of it once it is freed) valid.
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void keepLargeBlocksReturnable() {
#if defined(__GLIBC__)
  // Setting the threshold, even to its initial value, turns its adjustment off.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
}

}  // namespace norv

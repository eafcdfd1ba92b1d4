// Giving memory back to the system: before a buffer is freed, and as soon as a large one is.
#pragma once

#include <cstddef>
#include <memory>

namespace norv {

// A unique_ptr to a C library's object that frees it with that library's function `Free`:
// FreedBy<EVP_PKEY, EVP_PKEY_free>.
template <auto Free>
struct CallFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using FreedBy = std::unique_ptr<T, CallFree<Free>>;

// Tells the host that the bytes in [begin, begin + length) will not be read again, so that the
// whole memory pages among them can go back to the system now instead of when the buffer is
// freed (a large buffer read once, front to back). The pages stay part of the buffer and read as
// zeros afterwards. Does nothing where the host has no such service. Any thread.
void releaseConsumedPages(const char* begin, size_t length);

// Blocks of this size or more are mappings of their own once keepLargeBlocksReturnable() has run:
// set up for each allocation and torn down when it is freed. A block allocated and freed again and
// again (one for each request, say) belongs below it.
inline constexpr size_t kOwnMappingBytes = size_t{128} * 1024;

// Makes every large block (kOwnMappingBytes or more) that the C library's allocator hands out a
// mapping of its own, given back to the system when it is freed. Left alone, glibc raises that size to the
// largest such block freed so far (up to 32 MiB): after a large buffer is freed, the next ones of
// up to its size come from the heap and often stay counted once they are freed, so the peak
// memory of a run depends on the order in which its threads happened to free things. Call at the
// start of main, before any thread starts. Does nothing where there is no such allocator.
void keepLargeBlocksReturnable();

}  // namespace norv

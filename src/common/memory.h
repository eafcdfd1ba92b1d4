// Giving memory back to the system before it is freed.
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

}  // namespace norv

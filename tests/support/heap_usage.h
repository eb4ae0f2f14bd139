#pragma once

// Bytes the process has allocated and not yet freed, for tests that check what a connection holds. Under
// a sanitizer its allocator answers (malloc statistics do not see it); otherwise glibc does.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELORINE_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELORINE_HEAP_FROM_SANITIZER 1
#endif
#endif

#ifdef VELORINE_HEAP_FROM_SANITIZER
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace velorine::testing {

inline std::size_t heapInUse() {
#ifdef VELORINE_HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// How much more is allocated now than at `before` (0 when less is).
inline std::size_t heapGrowthSince(std::size_t before) {
  const std::size_t now = heapInUse();
  return now > before ? now - before : 0;
}

}  // namespace velorine::testing

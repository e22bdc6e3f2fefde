// For tests of memory a long run keeps: the resident size of this process,
// measured from a start where the allocator has handed back what was freed
// (the program's jemalloc runs with decay off and keeps freed pages
// otherwise, so what a run keeps shows as resident growth).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "platform/runtime/freed_memory.h"

namespace kivo::testing {

// A sanitizer build keeps the sanitizer's allocator (which holds freed memory
// back on purpose) and shadow memory: the resident size tells nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeTells = false;
#else
inline constexpr bool kResidentSizeTells = true;
#endif

inline uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Where a measure starts: what the process freed so far handed back too.
inline uint64_t resident_bytes_at_start() {
  kivo::runtime::release_freed_memory();
  return resident_bytes();
}

}  // namespace kivo::testing

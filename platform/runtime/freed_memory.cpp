#include "platform/runtime/freed_memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace kivo::runtime {

void release_freed_memory() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  // Looked up at run time: only the final program links jemalloc.
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  // 4096 is jemalloc's MALLCTL_ARENAS_ALL: every arena at once.
  if (mallctl != nullptr && mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0) return;
  ::malloc_trim(0);
}

}  // namespace kivo::runtime

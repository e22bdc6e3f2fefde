#include "platform/runtime/freed_memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>
#include <mutex>

namespace kivo::runtime {

void release_freed_memory() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  // Looked up at run time: only the final program links jemalloc.
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  // One purge at a time: jemalloc returns at once from a purge begun while
  // another thread's runs, leaving what this caller freed in place. A
  // second caller waits and then purges what it freed itself.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  // 4096 is jemalloc's MALLCTL_ARENAS_ALL: every arena at once.
  if (mallctl != nullptr && mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0) return;
  ::malloc_trim(0);
}

}  // namespace kivo::runtime

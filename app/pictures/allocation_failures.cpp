#include "app/pictures/allocation_failures.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "app/pictures/picture_worker.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<bool> refused{false};

void* noted(void* block, size_t size) {
  if (block == nullptr && size != 0) refused.store(true, std::memory_order_relaxed);
  return block;
}

void on_fatal_signal(int signal) {
  if (refused.load(std::memory_order_relaxed)) ::_exit(kivo_lib::pictures::kWorkerOutOfMemoryStatus);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

// The program's own definitions take the place of the C library's for
// every library the worker loads.
extern "C" {
void* malloc(size_t size) { return noted(__libc_malloc(size), size); }
void* calloc(size_t count, size_t size) { return noted(__libc_calloc(count, size), count * size); }
void* realloc(void* block, size_t size) { return noted(__libc_realloc(block, size), size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* block = noted(__libc_memalign(alignment, size), size);
  if (!block && size != 0) return ENOMEM;
  *out = block;
  return 0;
}
void* aligned_alloc(size_t alignment, size_t size) { return noted(__libc_memalign(alignment, size), size); }
void* memalign(size_t alignment, size_t size) { return noted(__libc_memalign(alignment, size), size); }
}

namespace kivo_lib::pictures {

void end_as_out_of_memory_after_refused_allocations() {
  struct sigaction action{};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGABRT, SIGTRAP, SIGSEGV, SIGBUS}) ::sigaction(signal, &action, nullptr);
}

}  // namespace kivo_lib::pictures

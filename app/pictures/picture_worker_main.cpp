// kivo-picture-worker --memory-bytes N: started by KIVO only, with its
// socket and lifeline at descriptors 3 and 4.
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/pictures/allocation_failures.h"
#include "app/pictures/picture_worker.h"

namespace {

// Before any library's initialisers: not dumpable (where the worker runs an
// unreadable copy of this program the kernel made it so at the exec), and
// known by this program's name, which a copy run from its descriptor lacks.
void before_libraries(int argc, char** argv, char**) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    ::prctl(PR_SET_NAME, slash ? slash + 1 : argv[0], 0, 0, 0);
  }
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBeforeLibraries)(int, char**, char**) = before_libraries;

}  // namespace

int main(int argc, char** argv) {
  uint64_t memory_bytes = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--memory-bytes") memory_bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  kivo_lib::pictures::end_as_out_of_memory_after_refused_allocations();
  return kivo_lib::pictures::run_picture_worker(memory_bytes);
}

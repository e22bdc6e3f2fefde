// kivo-picture-worker --memory-bytes N: started by KIVO only, with its
// socket and lifeline at descriptors 3 and 4.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/pictures/allocation_failures.h"
#include "app/pictures/picture_worker.h"

int main(int argc, char** argv) {
  uint64_t memory_bytes = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--memory-bytes") memory_bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  kivo_lib::pictures::end_as_out_of_memory_after_refused_allocations();
  return kivo_lib::pictures::run_picture_worker(memory_bytes);
}

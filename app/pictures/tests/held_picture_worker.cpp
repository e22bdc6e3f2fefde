// The picture worker with one hook for tests: a picture whose decoding has
// read half its bytes waits there while the picture has a second name (the
// test links "<picture>.hold" to it), and its thread is known meanwhile by a
// name that tells the picture, "held-" and its inode in hexadecimal
// (app/tests/held_pictures.h): its user cannot read the descriptors of a
// worker that is not dumpable, only root can. Confined as every worker is,
// it sees no file but its picture: both go through the descriptor.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/pictures/allocation_failures.h"
#include "app/pictures/picture_worker.h"
#include "app/pictures/vips_image.h"

namespace {

bool linked_twice(int fd) {
  struct stat picture{};
  return ::fstat(fd, &picture) == 0 && picture.st_nlink > 1;
}

void hold_while_asked(const std::string&, int fd, uint64_t end) {
  struct stat picture{};
  if (::fstat(fd, &picture) != 0 || end < static_cast<uint64_t>(picture.st_size) / 2) return;
  if (!linked_twice(fd)) return;
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  char held[16] = {};
  std::snprintf(held, sizeof held, "held-%llx", static_cast<unsigned long long>(picture.st_ino & 0xffffffffffULL));
  ::prctl(PR_SET_NAME, held);
  while (linked_twice(fd)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::prctl(PR_SET_NAME, name);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t memory_bytes = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--memory-bytes") memory_bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  kivo_lib::files::vips::after_picture_read = hold_while_asked;
  kivo_lib::pictures::end_as_out_of_memory_after_refused_allocations();
  return kivo_lib::pictures::run_picture_worker(memory_bytes);
}

// The picture worker with one hook for tests: a picture whose decoding has
// read half its bytes waits there while a file "<picture>.hold" exists, and
// says so by writing its process id into "<picture>.held". The program and
// its tests share nothing else, so a held worker is a real one.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include "app/pictures/allocation_failures.h"
#include "app/pictures/picture_worker.h"
#include "app/pictures/vips_image.h"

namespace {

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

void hold_while_asked(const std::string& path, uint64_t end) {
  struct stat picture{};
  if (::stat(path.c_str(), &picture) != 0 || end < static_cast<uint64_t>(picture.st_size) / 2) return;
  const std::string hold = path + ".hold";
  if (!exists(hold)) return;
  {
    std::ofstream held(path + ".held.tmp");
    held << ::getpid() << "\n";
  }
  std::rename((path + ".held.tmp").c_str(), (path + ".held").c_str());
  while (exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

// The time of a size read of the largest pictures KIVO reads the small way
// (picture_cost: at most 2048x2048 pixels in at most 32 MiB; the pictures are
// app/pictures/tests/hostile_pictures.h's), in the real worker program
// through KIVO's picture workers, as get_image_metadata asks: the figure the
// bound of the worker kept for small pictures is fitted to.
//
//   bench_small_picture_reads [--rounds 5] [--busy] [--only NAME]...
//
// --busy runs one busy loop per core beside the reads (processes of their
// own, at the usual priority; the workers run theirs lower). Each picture is
// read once unmeasured, then `rounds` times. Beside them, the slowest JPEG a
// planted file can still be at that size (jpeg-most-scans: grey, every scan
// it may have, each a pass over every block). Prints nproc, the load before
// and after, and per picture its size on disk and the median, min and max in
// ms.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/pictures/picture_file.h"
#include "app/pictures/picture_workers.h"
#include "app/pictures/tests/hostile_pictures.h"
#include "app/tests/temp_folder.h"
#include "platform/build_paths.h"
#include "platform/image/picture_structure.h"

namespace {

namespace fs = std::filesystem;
namespace pictures = kivo_lib::pictures;
namespace testing = kivo_lib::pictures::testing;
using Clock = std::chrono::steady_clock;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::vector<pid_t> start_busy_loops(unsigned count) {
  std::vector<pid_t> loops;
  for (unsigned i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (volatile uint64_t n = 0;; n = n + 1) {
      }
    }
    if (pid > 0) loops.push_back(pid);
  }
  return loops;
}

void stop(const std::vector<pid_t>& loops) {
  for (const pid_t pid : loops) ::kill(pid, SIGKILL);
  for (const pid_t pid : loops) ::waitpid(pid, nullptr, 0);
}

// A size read as get_image_metadata asks it, in ms; negative when it failed.
double size_read_ms(pictures::PictureWorkers& workers, const fs::path& picture, std::string& error) {
  const auto start = Clock::now();
  auto file = kivo_lib::files::vips::open_picture(picture.string());
  if (!file) {
    error = file.error();
    return -1;
  }
  pictures::PictureRequest request;
  request.task = pictures::PictureTask::Measure;
  request.name = picture.string();
  request.size = file->size;
  request.expected_bytes = kivo_lib::files::vips::picture_cost(*file).expected_bytes;
  const auto answer = workers.run(request, file->fd.get(), -1);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer || !answer->ok) {
    error = answer ? answer->error : answer.error();
    return -1;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool busy = false;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--busy") {
      busy = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--busy] [--only NAME]...\n", argv[0]);
      return 2;
    }
  }
  kivo_test::TempFolder folder;
  const auto wanted = [&](std::string_view name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  std::vector<std::pair<std::string, fs::path>> pictures_made;
  for (const auto kind : testing::kEveryLargestSmall) {
    const std::string name(testing::largest_small_name(kind));
    if (!wanted(name)) continue;
    const fs::path path = folder.path() / (name + "." + std::string(testing::largest_small_extension(kind)));
    testing::write_largest_small_picture(path.string(), kind);
    pictures_made.emplace_back(name, path);
  }
  if (wanted("jpeg-most-scans")) {
    const fs::path path = folder.path() / "jpeg-most-scans.jpg";
    testing::write_many_scan_jpeg(path.string(), 2048, 2048, kivo::image::kFreeJpegBlockPasses / (256 * 256));
    pictures_made.emplace_back("jpeg-most-scans", path);
  }

  pictures::PictureWorkerOptions options = pictures::default_picture_worker_options();
  options.program = kivo_build::binary_dir() + "/app/kivo-picture-worker";
  // Bounds far past any figure: the reads are measured, never cut.
  options.time_bound = options.size_bound = std::chrono::seconds(600);
  options.small_bound = options.quick_bound = std::chrono::seconds(600);
  pictures::PictureWorkers workers(options);
  workers.start_ready();

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("nproc %u, load before %s, %s, %d rounds\n", cores, load_average().c_str(),
              busy ? "every core busy" : "no other load started", rounds);
  const std::vector<pid_t> loops = busy ? start_busy_loops(cores) : std::vector<pid_t>();
  if (busy) std::this_thread::sleep_for(std::chrono::seconds(2));
  int failures = 0;
  for (const auto& [name, path] : pictures_made) {
    std::string error;
    std::vector<double> times;
    size_read_ms(workers, path, error);  // unmeasured
    for (int round = 0; round < rounds && error.empty(); ++round) {
      const double ms = size_read_ms(workers, path, error);
      if (ms >= 0) times.push_back(ms);
    }
    if (!error.empty()) {
      std::printf("%-18s failed: %s\n", name.c_str(), error.c_str());
      ++failures;
      continue;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-18s %9.1f MiB  median %8.1f ms  min %8.1f  max %8.1f\n",
                name.c_str(), static_cast<double>(fs::file_size(path)) / (1 << 20), times[times.size() / 2], times.front(),
                times.back());
  }
  std::printf("load after %s\n", load_average().c_str());
  stop(loops);
  return failures == 0 ? 0 : 1;
}

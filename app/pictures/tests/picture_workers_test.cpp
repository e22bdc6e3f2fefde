// KIVO's side of the picture workers with real worker programs: a render's
// source decoded in a worker gives the pixels it gave in KIVO's own
// process; a worker past its time, one whose caller leaves, and one that
// answers what cannot be read are ended and replaced, the next command
// served; a worker that is gone between commands is replaced unnoticed.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/held_pictures.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/picture_workers.h"
#include "app/pictures/worker_confinement.h"
#include "app/tests/temp_folder.h"
#include "core/tensor/image_codec.h"
#include "hostile_exr.h"
#include "noise_pictures.h"
#include "platform/build_paths.h"

namespace kivo_lib::pictures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorker = kivo_build::binary_dir() + "/app/kivo-picture-worker";
const std::string kHeldWorker = kivo_build::binary_dir() + "/app/pictures/tests/kivo-picture-worker-for-tests";
const std::string kStandInWorker = kivo_build::binary_dir() + "/app/pictures/tests/kivo-picture-worker-standin";

PictureWorkerOptions options_for(const std::string& program, std::chrono::seconds bound = 60s) {
  PictureWorkerOptions options;
  options.program = program;
  options.workers = 2;
  options.memory_bytes = uint64_t{2} << 30;
  options.time_bound = bound;
  return options;
}

kivo::Result<PictureAnswer> measure(PictureWorkers& workers, const fs::path& picture, std::stop_token stop = {}) {
  auto file = files::vips::open_picture(picture.string());
  if (!file) return kivo::make_error(file.error());
  PictureRequest request;
  request.task = PictureTask::Measure;
  request.name = picture.string();
  request.size = file->size;
  return workers.run(request, file->fd.get(), -1, std::move(stop));
}

// Whether a process here may make a user namespace with mounts of its own
// (where this program runs under layers_refused, it may not).
bool kernel_offers_namespaces() {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool made = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ::_exit(made ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PictureWorkersTest : public ::testing::Test {
 protected:
  kivo_test::TempFolder folder_;
};

// PNG through libpng and JPEG through the library, as the renders read
// their sources: the same pixels from the worker as decoded here.
TEST_F(PictureWorkersTest, ARendersSourceDecodedInAWorkerGivesThePixelsItGaveHere) {
  configure_picture_workers(options_for(kWorker));
  for (const char* name : {"source.png", "source.jpg", "source.webp"}) {
    SCOPED_TRACE(name);
    const fs::path picture = folder_.path() / name;
    testing::write_noise_picture(picture, 97, 61);
    const auto here = kivo_core::files::decode_image_file(picture.string());
    ASSERT_TRUE(here.ok()) << here.error();
    const auto there = decode_picture_in_worker(picture.string());
    ASSERT_TRUE(there.ok()) << there.error();
    EXPECT_EQ(there->width, 97u);
    EXPECT_EQ(there->height, 61u);
    EXPECT_TRUE(there->pixels == here->pixels);
  }
  // A hostile file is an error of the render, never KIVO's end (a source is
  // decoded from memory: OpenEXR's reader there is ImageMagick's).
  const fs::path crash = folder_.path() / "crash.exr";
  testing::write_exr_placed_where_the_reader_crashes(crash.string());
  const auto crashed = decode_picture_in_worker(crash.string());
  ASSERT_FALSE(crashed.ok());
  EXPECT_FALSE(crashed.error().empty());
  const auto missing = decode_picture_in_worker((folder_.path() / "missing.png").string());
  EXPECT_FALSE(missing.ok());
}

// Every machine size gets two workers for any picture at least, so a slow
// read never holds the last one; their address spaces together, the kept
// worker's included, stay within half of the memory; from 8 GB each still
// fits the largest picture (its commands peak near 700 MiB).
TEST(PictureWorkerOptionsTest, EveryMachineSizeLeavesAWayAndTakesAtMostHalfTheMemory) {
  for (const uint64_t mib : {3900u, 4096u, 7800u, 8192u, 15600u, 16384u, 24000u, 65536u}) {
    for (const uint64_t cores : {1u, 2u, 3u, 4u, 8u, 16u, 64u}) {
      SCOPED_TRACE(std::to_string(mib) + " MiB, " + std::to_string(cores) + " cores");
      const uint64_t machine = mib << 20;
      const PictureWorkerPlan plan = plan_picture_workers(machine, cores);
      EXPECT_GE(plan.workers, 2u);
      EXPECT_LE(plan.workers, 4u);
      EXPECT_GE(plan.allocator_arenas, 1u);
      EXPECT_LE(plan.allocator_arenas, std::min<uint64_t>(cores, 16));
      EXPECT_GE(plan.memory_bytes, uint64_t{256} << 20);
      EXPECT_GE(plan.memory_bytes, plan.small_memory_bytes);
      EXPECT_LE(worker_address_space(plan.memory_bytes, plan.allocator_arenas) * plan.workers +
                    worker_address_space(plan.small_memory_bytes, plan.allocator_arenas),
                machine / 2);
      if (mib >= 7800) {
        EXPECT_GE(plan.memory_bytes, uint64_t{1} << 30);
      }
    }
  }
  // This machine's, as the program takes it.
  ::unsetenv("KIVO_PICTURE_MEMORY_MIB");
  const PictureWorkerOptions options = default_picture_worker_options();
  const uint64_t total = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GE(options.workers, 2u);
  EXPECT_LE(worker_address_space(options.memory_bytes, options.allocator_arenas) * options.workers +
                worker_address_space(options.small_memory_bytes, options.allocator_arenas),
            total / 2);
}

// Confined, the real worker still reads every format the commands take
// (OpenEXR's loader opens the picture by its /proc/self/fd name) and hands
// back a checked PNG for a tool.
TEST_F(PictureWorkersTest, EveryFormatIsReadAndWrittenInTheConfinedWorker) {
  configure_picture_workers(options_for(kWorker));
  PictureWorkers workers(options_for(kWorker));
  for (const char* extension : {"png", "jpg", "jpeg", "jpe", "jfif", "webp", "gif", "tif", "tiff", "bmp", "ico", "tga",
                                "pbm", "pgm", "ppm", "pnm", "pfm", "hdr", "exr", "avif", "heic", "heif"}) {
    SCOPED_TRACE(extension);
    const fs::path picture = folder_.path() / (std::string("every.") + extension);
    // ImageMagick writes them all; JFIF and HEIF under their usual names.
    const std::string written = std::string(extension) == "jfif"   ? "jpg:"
                                : std::string(extension) == "heif" ? "heic:"
                                                                   : "";
    const std::string command = "convert -size 37x23 gradient:red-blue " + written + picture.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto size = measure(workers, picture);
    ASSERT_TRUE(size.ok()) << size.error();
    ASSERT_TRUE(size->ok) << size->error;
    EXPECT_EQ(size->width, 37u);
    EXPECT_EQ(size->height, 23u);

    auto file = files::vips::open_picture(picture.string());
    ASSERT_TRUE(file.ok()) << file.error();
    files::UniqueFd output(::memfd_create("inverted", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    PictureRequest request;
    request.task = PictureTask::Invert;
    request.name = picture.string();
    request.size = file->size;
    const auto inverted = workers.run(request, file->fd.get(), output.get());
    ASSERT_TRUE(inverted.ok()) << inverted.error();
    ASSERT_TRUE(inverted->ok) << inverted->error;
    EXPECT_EQ(::write(output.get(), "x", 1), -1) << "the output is sealed once handed over";

    // A render's source too, where the renders take the format.
    const std::string renders_take = " png jpg jpeg jpe jfif webp tif tiff gif exr bmp ";
    if (renders_take.find(std::string(" ") + extension + " ") == std::string::npos) continue;
    const auto source = decode_picture_in_worker(picture.string());
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(source->width, 37u);
    EXPECT_EQ(source->height, 23u);
  }
}

// A worker program anywhere, under the folder the confinement builds its
// root in (/tmp) too, runs with every layer the kernel offers.
TEST_F(PictureWorkersTest, AWorkerUnderTheTemporaryFolderKeepsItsNamespaces) {
  const fs::path copied = folder_.path() / "kivo-picture-worker";
  fs::copy_file(kWorker, copied);
  const fs::path small = folder_.path() / "small.png";
  testing::write_noise_picture(small, 16, 16);
  PictureWorkers workers(options_for(copied.string()));
  const auto answer = measure(workers, small);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer->ok) << answer->error;
  const char* forced = std::getenv("KIVO_PICTURE_NAMESPACES");
  if (!(forced && std::string(forced) == "0") && kernel_offers_namespaces()) {
    EXPECT_EQ(confinement_in_use().rfind("user, mount, pid", 0), 0u) << confinement_in_use();
  }
}

// A worker held past its time, and one whose caller leaves while it is held,
// are ended (their process gone) and the next command is served.
TEST_F(PictureWorkersTest, AWorkerPastItsTimeOrWhoseCallerLeftIsEndedAndReplaced) {
  PictureWorkers workers(options_for(kHeldWorker, 2s));
  const fs::path large = folder_.path() / "large.png", small = folder_.path() / "small.png";
  testing::write_noise_picture(large, 1024, 1024);
  testing::write_noise_picture(small, 16, 16);
  for (const bool caller_leaves : {false, true}) {
    SCOPED_TRACE(caller_leaves ? "caller leaves" : "past its time");
    kivo_test::hold_picture(large);
    std::stop_source caller;
    // Who holds it is seen while it holds: once ended it is gone.
    pid_t held = 0;
    std::thread watching([&] {
      held = kivo_test::wait_until_held(large, 60s);
      if (caller_leaves) caller.request_stop();
    });
    const auto answer = measure(workers, large, caller.get_token());
    watching.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), caller_leaves ? "stopped: the caller has gone"
                                            : large.string() + " could not be read: the picture reader took longer "
                                                               "than 2 s");
    ASSERT_NE(held, 0);
    EXPECT_NE(::kill(held, 0), 0) << "the held worker still runs";
    kivo_test::let_go_picture(large);
    const auto next = measure(workers, small);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->width, 16u);
  }
}

// Commands held in their workers past the quick bound: they count as slow,
// and slow ones never take every worker. With two workers for any picture,
// one slow command reads on, the next is ended and waits for its turn, and
// a picture asked meanwhile (its size, or a tool) is answered at once; the
// held ones answer once let go, the one that waited read again from the
// start. A small picture whose read passes the kept worker's bound leaves it
// for the others, and the next small picture finds it free.
TEST_F(PictureWorkersTest, SlowCommandsLeaveAWayToTheNextPicture) {
  PictureWorkerOptions options = options_for(kHeldWorker);
  options.quick_bound = 1s;
  options.small_bound = 2s;
  PictureWorkers workers(options);
  std::vector<fs::path> held;
  for (const char* name : {"held-1.png", "held-2.png"}) {
    held.push_back(folder_.path() / name);
    testing::write_noise_picture(held.back(), 512, 512);
  }
  const fs::path held_small = folder_.path() / "held-small.png", small = folder_.path() / "small.png";
  testing::write_noise_picture(held_small, 48, 48);
  testing::write_noise_picture(small, 16, 16);
  const kivo_test::HeldPictures holding{{held[0], held[1], held_small}};

  std::vector<kivo::Result<PictureAnswer>> answers(3, kivo::make_error("not asked"));
  std::vector<std::thread> asking;
  for (size_t i = 0; i < 2; ++i) asking.emplace_back([&, i] { answers[i] = measure(workers, held[i]); });
  asking.emplace_back([&] {
    auto file = files::vips::open_picture(held_small.string());
    PictureRequest request;
    request.task = PictureTask::Measure;
    request.name = held_small.string();
    request.size = file->size;
    request.small = true;
    answers[2] = workers.run(request, file->fd.get(), -1);
  });
  // Seen from the start: which pictures a worker held, and which it holds.
  std::atomic<bool> watching{true};
  std::array<std::atomic<bool>, 3> ever_held{}, holds_now{};
  const std::array<fs::path, 3> watched{held[0], held[1], held_small};
  std::thread watcher([&] {
    while (watching) {
      for (size_t i = 0; i < watched.size(); ++i) {
        const bool holds = kivo_test::held_worker(watched[i]) != 0;
        holds_now[i] = holds;
        if (holds) ever_held[i] = true;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  struct Joined {
    std::atomic<bool>& watching;
    std::thread& watcher;
    ~Joined() {
      watching = false;
      if (watcher.joinable()) watcher.join();
    }
  } joined{watching, watcher};
  // One of the two held (the other ended for its turn, or not yet there:
  // then the next picture waits for it to be ended); the small one held on
  // the kept worker, then ended there to wait for a turn among the slow.
  const auto settled = std::chrono::steady_clock::now() + 60s;
  auto settled_now = [&] {
    return holds_now[0] + holds_now[1] == 1 && ever_held[2] && !holds_now[2];
  };
  while (!settled_now() && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(settled_now()) << ever_held[0] << ever_held[1] << ever_held[2] << holds_now[0] << holds_now[1]
                             << holds_now[2];

  // Meanwhile: a picture's size, a small one's, and a tool.
  const auto next = measure(workers, small);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->width, 16u);
  {
    auto file = files::vips::open_picture(small.string());
    PictureRequest request;
    request.task = PictureTask::Measure;
    request.name = small.string();
    request.size = file->size;
    request.small = true;
    const auto kept = workers.run(request, file->fd.get(), -1);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->height, 16u);
  }
  {
    auto file = files::vips::open_picture(small.string());
    files::UniqueFd output(::memfd_create("output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    PictureRequest request;
    request.task = PictureTask::Invert;
    request.name = small.string();
    request.size = file->size;
    const auto inverted = workers.run(request, file->fd.get(), output.get());
    ASSERT_TRUE(inverted.ok()) << inverted.error();
    EXPECT_TRUE(inverted->ok) << inverted->error;
  }

  holding.let_go();
  for (auto& thread : asking) thread.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].ok()) << answers[i].error();
    EXPECT_TRUE(answers[i]->ok) << answers[i]->error;
    EXPECT_EQ(answers[i]->width, i < 2 ? 512u : 48u);
  }
}

int library_threads_of(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "libvips worker") ++count;
  }
  return count;
}

// A worker kept ready past the image library's own idle time (15 s) keeps the
// threads its warm-up made: the library's end of idle threads lost a task
// handed to one as it ended, and the picture asked then hung.
TEST_F(PictureWorkersTest, AWorkerKeptReadyKeepsTheLibrarysThreads) {
  const fs::path small = folder_.path() / "small.png";
  testing::write_noise_picture(small, 16, 16);
  PictureWorkers workers(options_for(kWorker));
  workers.start_ready();
  ASSERT_TRUE(workers.wait_until_ready(60s));
  const auto ready = workers.running();
  ASSERT_FALSE(ready.empty());
  // Started is not yet warmed up: its threads come with its warm-up.
  std::vector<int> warmed;
  for (const pid_t pid : ready) {
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (library_threads_of(pid) == 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(10ms);
    }
    warmed.push_back(library_threads_of(pid));
    EXPECT_GT(warmed.back(), 0) << "no library threads after the warm-up";
  }
  std::this_thread::sleep_for(17s);
  for (size_t i = 0; i < ready.size(); ++i) {
    EXPECT_GE(library_threads_of(ready[i]), warmed[i]) << "a ready worker's library threads ended while idle";
  }
  const auto answer = measure(workers, small);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->height, 16u);
}

// A worker that is gone between two commands (killed by another program) is
// replaced for the next; one that answers what cannot be read is an error
// naming the picture.
TEST_F(PictureWorkersTest, AWorkerGoneBetweenCommandsOrAnsweringNonsenseIsReplaced) {
  const fs::path small = folder_.path() / "small.png";
  testing::write_noise_picture(small, 16, 16);
  {
    PictureWorkers workers(options_for(kWorker));
    workers.start_ready();
    ASSERT_TRUE(workers.wait_until_ready(60s));
    for (const pid_t pid : workers.running()) {
      ::kill(pid, SIGKILL);
      // Ended, not yet reaped: KIVO learns of it from the socket alone.
      while (true) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        if (line.empty() || line[line.rfind(')') + 2] == 'Z') break;
        std::this_thread::sleep_for(5ms);
      }
    }
    const auto answer = measure(workers, small);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->height, 16u);
  }
  // The stand-in answers with a text of its own choosing: what reaches the
  // caller is valid UTF-8 without control characters, bounded, naming the
  // picture; and the worker is replaced.
  const fs::path said = folder_.path() / "said.png";
  std::string text = "bad \xff\xfe byte, NUL \x01\x02 and\nnew line";
  text.push_back('\0');
  text += std::string(40000, 'z');
  std::string hex;
  for (const unsigned char c : text) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  std::ofstream(said) << "answer text " << hex << "\n";
  PictureWorkers workers(options_for(kStandInWorker));
  workers.start_ready();
  ASSERT_TRUE(workers.wait_until_ready(60s));
  const auto first = workers.running();
  const auto answer = measure(workers, said);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(answer->ok);
  EXPECT_TRUE(answer->error.starts_with(said.string() + " could not be read: bad \xEF\xBF\xBD\xEF\xBF\xBD byte, NUL  and new line"))
      << answer->error;
  EXPECT_LT(answer->error.size(), 1000u);
  for (const char c : answer->error) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "a control character";
  // Ended at its answer, and reaped aside soon after.
  const auto reaped_by = std::chrono::steady_clock::now() + 10s;
  while (!std::any_of(first.begin(), first.end(), [](pid_t pid) { return ::kill(pid, 0) != 0; }) &&
         std::chrono::steady_clock::now() < reaped_by) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](pid_t pid) { return ::kill(pid, 0) != 0; }))
      << "the worker that answered an error still runs";
}

}  // namespace
}  // namespace kivo_lib::pictures

// KIVO's side of the picture workers with real worker programs: a render's
// source decoded in a worker gives the pixels it gave in KIVO's own
// process; a worker past its time, one whose caller leaves, and one that
// answers what cannot be read are ended and replaced, the next command
// served; a worker that is gone between commands is replaced unnoticed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/pictures/picture_file.h"
#include "app/pictures/picture_workers.h"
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

// A worker held past its time, and one whose caller leaves while it is held,
// are ended (their process gone) and the next command is served.
TEST_F(PictureWorkersTest, AWorkerPastItsTimeOrWhoseCallerLeftIsEndedAndReplaced) {
  PictureWorkers workers(options_for(kHeldWorker, 2s));
  const fs::path large = folder_.path() / "large.png", small = folder_.path() / "small.png";
  testing::write_noise_picture(large, 1024, 1024);
  testing::write_noise_picture(small, 16, 16);
  for (const bool caller_leaves : {false, true}) {
    SCOPED_TRACE(caller_leaves ? "caller leaves" : "past its time");
    fs::remove(large.string() + ".held");
    std::ofstream(large.string() + ".hold") << "hold\n";
    std::stop_source caller;
    std::thread leaving;
    if (caller_leaves) {
      leaving = std::thread([&] {
        while (!fs::exists(large.string() + ".held")) std::this_thread::sleep_for(5ms);
        caller.request_stop();
      });
    }
    const auto answer = measure(workers, large, caller.get_token());
    if (leaving.joinable()) leaving.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), caller_leaves ? "stopped: the caller has gone"
                                            : large.string() + " could not be read: the picture reader took longer "
                                                               "than 2 s");
    pid_t held = 0;
    std::ifstream(large.string() + ".held") >> held;
    ASSERT_NE(held, 0);
    EXPECT_NE(::kill(held, 0), 0) << "the held worker still runs";
    fs::remove(large.string() + ".hold");
    const auto next = measure(workers, small);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->width, 16u);
  }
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
  // A program that answers every request with a few bytes of nonsense on
  // its socket, as a worker a file took over might.
  const fs::path nonsense = folder_.path() / "nonsense-worker";
  std::ofstream(nonsense) << "#!/bin/sh\nwhile :; do printf 'KPA1\\001garbage' >&3 || exit 0; sleep 1; done\n";
  fs::permissions(nonsense, fs::perms::owner_all);
  PictureWorkers workers(options_for(nonsense.string()));
  const auto answer = measure(workers, small);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), small.string() + " could not be read: the picture reader's answer could not be read");
}

}  // namespace
}  // namespace kivo_lib::pictures

// get_image_metadata and invert_image through the command table on the
// largest picture the image commands take (16320x12240, a 200-megapixel
// phone photo), as JPEG and as PNG, written once into a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app/commands/registered_commands.h"
#include "app/files/vips_image.h"
#include "core/db/db.h"

namespace {

namespace commands = kivo_lib::commands;
namespace fs = std::filesystem;

// A folder with photo.jpg and photo.png of 16320x12240 pixels (ramps with a
// little noise, about as large as a camera's files), made on first use and
// removed at exit.
struct Pictures {
  fs::path folder;
  Pictures() {
    std::string pattern = (fs::temp_directory_path() / "kivo-bench-pictures-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    kivo_lib::files::vips::start();
    VipsImage* ramp = nullptr;
    VipsImage* rgb = nullptr;
    VipsImage* bytes = nullptr;
    VipsImage* bands[3];
    vips_xyz(&ramp, 16320, 12240, nullptr);
    vips_extract_band(ramp, &bands[0], 0, nullptr);
    vips_extract_band(ramp, &bands[1], 1, nullptr);
    vips_gaussnoise(&bands[2], 16320, 12240, "sigma", 8.0, "mean", 128.0, nullptr);
    vips_bandjoin(bands, &rgb, 3, nullptr);
    vips_cast_uchar(rgb, &bytes, nullptr);
    vips_jpegsave(bytes, (folder / "photo.jpg").c_str(), "Q", 90, nullptr);
    vips_pngsave(bytes, (folder / "photo.png").c_str(), "compression", 1, nullptr);
    for (VipsImage* image : {ramp, rgb, bytes, bands[0], bands[1], bands[2]}) g_object_unref(image);
  }
  ~Pictures() {
    std::error_code error;
    fs::remove_all(folder, error);
  }
};

const fs::path& pictures() {
  static const Pictures made;
  return made.folder;
}

// The app folder the commands write into, under a temporary HOME removed at exit.
struct Home {
  std::string folder;
  Home() {
    std::string pattern = (fs::temp_directory_path() / "kivo-bench-home-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    ::setenv("HOME", folder.c_str(), 1);
    fs::create_directories(folder + "/KIVO");
  }
  ~Home() {
    std::error_code error;
    fs::remove_all(folder, error);
  }
};

commands::AppState& app() {
  static const Home home;
  static commands::AppState state = [] {
    fs::create_directories(home.folder + "/KIVO/config");
    commands::AppState made;
    made.queue = commands::QueueDb{kivo_core::db::Database::open(home.folder + "/KIVO/config/queue.db")};
    made.system = commands::SystemDb{kivo_core::db::Database::open(home.folder + "/KIVO/config/system.db")};
    return made;
  }();
  return state;
}

void run(benchmark::State& state, const char* command, const char* key, const char* name) {
  const std::string path = (pictures() / name).string();
  const auto args = commands::InvokePayload::json({{key, path}});
  for (auto _ : state) {
    auto answer = commands::interface_command_table().invoke(command, args, app());
    if (!answer || !*answer) {
      state.SkipWithError(answer ? answer->error().c_str() : "no such command");
      break;
    }
  }
  state.counters["hw_threads"] = static_cast<double>(std::thread::hardware_concurrency());
}

void BM_MetadataJpeg(benchmark::State& state) { run(state, "get_image_metadata", "input", "photo.jpg"); }
void BM_MetadataPng(benchmark::State& state) { run(state, "get_image_metadata", "input", "photo.png"); }
void BM_InvertJpeg(benchmark::State& state) { run(state, "invert_image", "path", "photo.jpg"); }
void BM_InvertPng(benchmark::State& state) { run(state, "invert_image", "path", "photo.png"); }
BENCHMARK(BM_MetadataJpeg)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataPng)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvertJpeg)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvertPng)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

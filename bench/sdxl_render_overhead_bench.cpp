// The render driver's own cost per step: a whole render on the tiny random
// checkpoint at a real SDXL size (1024×1024: 128×128 latents, 512×512
// previews), timing each loop position apart from its UNet forward. What is
// left — the store's progress write, the guidance arithmetic, the scheduler
// step, the preview and its PNG write — is the overhead a real render pays
// on top of each UNet step. Compare it with a real UNet step from
// bench_sdxl_unet (pass it as --step-seconds=S to print the share).
//
//   bench_sdxl_render_overhead [--threads=N] [--size=1024] [--steps=12] [--step-seconds=S]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/db/db_queue.h"
#include "core/models/stable_diffusion/generate.h"
#include "core/models/stable_diffusion/tests/tiny_sdxl_checkpoint.h"

namespace fs = std::filesystem;
namespace gen = kivo_core::models::stable_diffusion::generate;

int main(int argc, char** argv) {
  kivo::bench::setup_threads(&argc, argv);
  uint64_t size = 1024;
  uint64_t steps = 12;
  double step_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--size=", 0) == 0) size = std::stoull(a.substr(7));
    if (a.rfind("--steps=", 0) == 0) steps = std::stoull(a.substr(8));
    if (a.rfind("--step-seconds=", 0) == 0) step_seconds = std::stod(a.substr(15));
  }
  std::string pattern = (fs::temp_directory_path() / "kivo-overhead-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;

  auto checkpoint = kivo_test::TinySdxlCheckpoint::create(dir);
  if (!checkpoint) {
    std::fprintf(stderr, "checkpoint: %s\n", checkpoint.error().c_str());
    return 1;
  }
  auto queue = kivo_core::db_queue::load_queue_at((dir / "queue.db").string());
  kivo_core::entities::RenderModelV3 render;
  render.id = "1";
  render.status = "QUEUED";
  render.pos = "red cat, blue sky";
  render.neg = "dog";
  render.seed = 1;
  render.width = size;
  render.height = size;
  render.steps = steps;
  render.filename = (dir / "render.png").string();
  if (!kivo_core::db_queue::update_render(queue, render).ok()) return 1;

  std::vector<gen::PositionTiming> timings;
  gen::RunOptions options;
  options.hub = &checkpoint->hub();
  options.repositories = &checkpoint->repositories();
  options.adjust_config = [&](auto& config) { checkpoint->adjust(config); };
  options.position_timing = [&](const gen::PositionTiming& t) { timings.push_back(t); };
  // The driver prints its progress lines; keep them out of the figures.
  std::fflush(stdout);
  const int saved = dup(1);
  freopen("/dev/null", "w", stdout);
  auto status = gen::run(queue, render, nullptr, std::nullopt, options);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  if (!status.ok()) {
    std::fprintf(stderr, "render: %s\n", status.error().c_str());
    return 1;
  }

  // Positions with a preview: all but the last two.
  std::vector<double> with_preview, without_preview;
  for (const auto& t : timings) {
    const double overhead_ms = (t.total_seconds - t.unet_seconds) * 1000.0;
    (t.position + 2 < steps ? with_preview : without_preview).push_back(overhead_ms);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("size %llux%llu, %zu positions\n", (unsigned long long)size, (unsigned long long)size,
              timings.size());
  std::printf("overhead per position outside the UNet: median %.1f ms with preview, %.1f ms without\n",
              median(with_preview), median(without_preview));
  if (step_seconds > 0)
    std::printf("share of a %.2f s UNet step: %.2f %%\n", step_seconds,
                100.0 * median(with_preview) / 1000.0 / step_seconds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

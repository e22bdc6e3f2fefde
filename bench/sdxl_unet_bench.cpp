// One SDXL UNet forward at real shapes (1024×1024 render under guidance:
// latents [2, 4, 128, 128], encoder hidden states [2, 77, 2048], the added
// text/time conditioning) with random weights made in memory, in bfloat16
// and float32: time of a warm forward and peak resident memory. Compare with
// bench/sdxl_unet_bench.py (the same computation in python3-torch eager).
//
//   bench_sdxl_unet [--threads=N] [--latent=128] [--repeats=N] [--profile] [--benchmark_filter=bf16]
//
// The measured forward follows one cold forward, as a step of a render
// follows the first: the allocator's cached pages are handed back before
// the cold forward (the peak growth covers both), not between the two.
// Each forward prints its CPU time (user, kernel), page faults and context
// switches; --repeats=N runs N warm forwards (the first is the benchmark's
// figure). --profile prints the time of the first warm forward by
// top-level tensor operation (inclusive of the operations they call).
//
// Run one element type per process (--benchmark_filter) so that the peak
// resident memory of each stands alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sdxl_usage.h"
#include "core/models/stable_diffusion/unet_2d.h"
#include "platform/tensor/var_builder.h"
#include "platform/tensor/weight_source.h"

namespace {

namespace sd = kivo_core::models::stable_diffusion;
using kivo::tensor::DType;
using kivo::tensor::Tensor;

int64_t g_latent = 128;
int g_repeats = 1;
bool g_profile = false;

sd::UNet2DConditionModelConfig sdxl_config() {
  auto config = sd::sdxl_unet_config();
  config.addition_embedding = sd::sdxl_addition_embedding();
  return config;
}

// The name and shape of every tensor the UNet reads, found by building it
// against zero-stride placeholders and reading the builder's errors
// ("cannot find tensor <name>", "shape mismatch for <name>, expected [..]").
kivo::bench::WeightShapes discover_shapes(const sd::UNet2DConditionModelConfig& config) {
  return kivo::bench::discover_shapes([&](const kivo::tensor::VarBuilder& vb) -> kivo::Status {
    auto model = sd::UNet2DConditionModel::load(vb, 4, 4, false, config);
    if (!model) return kivo::make_error(model.error());
    return {};
  });
}

// Uniform weights of variance 1/fan_in (activations stay of order one),
// norm weights 1, small biases. Values are copied from one random pool at
// a different offset per tensor: drawing 2.6 billion numbers one by one
// would take longer than the forward being measured.
std::map<std::string, Tensor> random_weights(const std::map<std::string, std::vector<int64_t>>& shapes, DType dtype) {
  at::manual_seed(0);
  const auto options = kivo::tensor::options(dtype);
  const int64_t pool_size = int64_t{1} << 24;
  const Tensor pool = at::empty({2 * pool_size}, options).uniform_(-1.0, 1.0);
  std::map<std::string, Tensor> weights;
  int64_t offset = 0;
  for (const auto& [name, shape] : shapes) {
    Tensor t = at::empty(shape, options);
    if (shape.size() >= 2) {
      const double fan_in = static_cast<double>(t.numel() / shape[0]);
      Tensor flat = t.view({-1});
      for (int64_t begin = 0; begin < flat.numel(); begin += pool_size) {
        const int64_t length = std::min(pool_size, flat.numel() - begin);
        flat.narrow(0, begin, length).copy_(pool.narrow(0, offset, length));
        offset = (offset + 7919) % pool_size;
      }
      t.mul_(std::sqrt(3.0 / fan_in));
    } else if (name.find("norm") != std::string::npos && name.ends_with(".weight")) {
      t.fill_(1.0);
    } else {
      t.copy_(pool.narrow(0, offset, t.numel())).mul_(0.02);
      offset = (offset + 7919) % pool_size;
    }
    weights.emplace(name, t);
  }
  return weights;
}

void run_unet(benchmark::State& state, DType dtype) {
  const auto config = sdxl_config();
  const auto build_start = std::chrono::steady_clock::now();
  const auto shapes = discover_shapes(config);
  const double discover_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
  // The source goes once the model is built: a bfloat16 linear layer keeps
  // only its packed weight, as it does when loaded from a file.
  auto model = sd::UNet2DConditionModel::load(
      kivo::tensor::VarBuilder(kivo::tensor::WeightSource::from_tensors(random_weights(shapes, dtype)), dtype), 4, 4,
      false, config);
  if (!model.ok()) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();

  auto generator = kivo::tensor::make_generator(1);
  const Tensor latents = kivo::tensor::randn({2, 4, g_latent, g_latent}, dtype, generator);
  const Tensor context = kivo::tensor::randn({2, 77, 2048}, dtype, generator);
  const sd::AddedConditions added{.text_embeds = kivo::tensor::randn({2, 1280}, dtype, generator),
                                  .time_ids = sd::sdxl_time_ids(2, 1024, 1024, 0, 0, 1024, 1024)};

  // A first forward creates the oneDNN primitives and warms the allocator.
  kivo::bench::PeakMemory memory;
  memory.begin();
  const kivo::bench::ProcessUsage cold_usage;
  const auto cold_start = std::chrono::steady_clock::now();
  auto warm = model->forward(latents, 500.0, context, added);
  if (!warm.ok()) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  const double cold_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cold_start).count();
  warm = Tensor();
  std::printf("cold forward %.2f s, %s\n", cold_seconds, cold_usage.since_start().c_str());

  for (auto _ : state) {
    std::optional<kivo::bench::OperationProfile> profile;
    if (g_profile) profile.emplace();
    const kivo::bench::ProcessUsage usage;
    const auto start = std::chrono::steady_clock::now();
    auto out = model->forward(latents, 500.0, context, added);
    benchmark::DoNotOptimize(out->data_ptr());
    std::printf("warm forward 1: %.2f s, %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                usage.since_start().c_str());
  }
  for (int repeat = 2; repeat <= g_repeats; ++repeat) {
    const kivo::bench::ProcessUsage usage;
    const auto start = std::chrono::steady_clock::now();
    auto out = model->forward(latents, 500.0, context, added);
    std::printf("warm forward %d: %.2f s, %s\n", repeat,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                usage.since_start().c_str());
  }
  std::fflush(stdout);
  state.counters["forward_growth_MiB"] = memory.peak_growth_mib();
  state.counters["peak_rss_MiB"] = kivo::bench::status_kib("VmHWM:") / 1024.0;
  state.counters["weights"] = static_cast<double>(shapes.size());
  state.counters["layout_s"] = discover_seconds;
  state.counters["build_s"] = build_seconds;
  state.counters["cold_forward_s"] = cold_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::bench::setup_threads(&argc, argv);
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--latent=", 9) == 0) {
      g_latent = std::atoll(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--repeats=", 10) == 0) {
      g_repeats = std::max(1, std::atoi(argv[i] + 10));
    } else if (std::strcmp(argv[i], "--profile") == 0) {
      g_profile = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  std::printf("latent %lldx%lld, batch 2\n", static_cast<long long>(g_latent), static_cast<long long>(g_latent));
  for (const DType dtype : {DType::BF16, DType::F32}) {
    const std::string name = "sdxl_unet/" + std::string(kivo::tensor::dtype_name(dtype));
    benchmark::RegisterBenchmark(name.c_str(), run_unet, dtype)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

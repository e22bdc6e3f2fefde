// Attention at 4096 and 16384 tokens: the blocked helper against the whole
// score matrix, time and peak resident memory (growth over the inputs). The
// bfloat16 cases run the fused kernel ("fused") and the oneDNN products
// ("products"), head-major and token-major (as the SDXL layers call it).
//
//   bench_attention [--threads=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "bench/bench_support.h"
#include "platform/tensor/attention.h"

namespace {

using kivo::tensor::DType;

struct AttentionShape {
  const char* name;
  int64_t batch, heads, tokens, head_width;
};

// SDXL's 640-channel self-attention at 1024x1024 under guidance; 16384
// tokens (a 2048x2048 FLUX-like latent) with two heads, so that the whole
// matrix (2 x 1 GiB of scores, twice over with the softmax) still fits here.
constexpr AttentionShape kSdxl4096 = {"sdxl_4096", 2, 10, 4096, 64};
constexpr AttentionShape kLarge16384 = {"tokens_16384", 1, 2, 16384, 64};
// SDXL's 1280-channel level at 1024x1024; the autoencoder's one 512-wide
// head at 1024x1024.
constexpr AttentionShape kSdxl1024x20 = {"sdxl_1024x20", 2, 20, 1024, 64};
constexpr AttentionShape kVae16384 = {"vae_16384", 1, 1, 16384, 512};
// FLUX at 1024x1024: 4096 image and 512 text tokens in 24 heads of 128.
constexpr AttentionShape kFlux4608 = {"flux_4608", 1, 24, 4608, 128};

void run_attention(benchmark::State& state, AttentionShape shape, DType dtype, int64_t budget_mib,
                   kivo::tensor::AttentionKernel kernel, bool tokens) {
  auto generator = kivo::tensor::make_generator(0);
  const kivo::tensor::Shape dims = {shape.batch, shape.heads, shape.tokens, shape.head_width};
  const auto q = kivo::tensor::randn(dims, dtype, generator);
  const auto k = kivo::tensor::randn(dims, dtype, generator);
  const auto v = kivo::tensor::randn(dims, dtype, generator);
  const double scale = 1.0 / std::sqrt(static_cast<double>(shape.head_width));
  kivo::tensor::AttentionOptions options;
  if (budget_mib > 0) options.score_budget_bytes = budget_mib << 20;
  options.kernel = kernel;
  // Token-major [B, T, H·d] operands, as the projections give them.
  auto token_major = [&](const at::Tensor& t) {
    return t.transpose(1, 2).reshape({shape.batch, shape.tokens, shape.heads * shape.head_width});
  };
  const at::Tensor qt = token_major(q), kt = token_major(k), vt = token_major(v);

  kivo::bench::PeakMemory memory;
  memory.begin();
  for (auto _ : state) {
    at::Tensor out = tokens           ? kivo::tensor::attention_tokens(qt, kt, vt, shape.heads, scale, options)
                     : budget_mib > 0 ? kivo::tensor::attention(q, k, v, scale, options)
                                      : kivo::tensor::attention_whole(q, k, v, scale);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  state.counters["peak_rss_MiB"] = memory.peak_growth_mib();
  const double flops = 4.0 * shape.batch * shape.heads * shape.tokens * shape.tokens * shape.head_width;
  state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

void add(AttentionShape shape, DType dtype, int64_t budget_mib) {
  const std::string name = std::string(shape.name) + "/" + std::string(kivo::tensor::dtype_name(dtype)) + "/" +
                           (budget_mib > 0 ? "blocked_" + std::to_string(budget_mib) + "MiB" : std::string("whole"));
  benchmark::RegisterBenchmark(name.c_str(), run_attention, shape, dtype, budget_mib,
                               kivo::tensor::AttentionKernel::Best, false)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void add_bf16(AttentionShape shape, kivo::tensor::AttentionKernel kernel, bool tokens) {
  const std::string name = std::string(shape.name) + "/bf16/" +
                           (kernel == kivo::tensor::AttentionKernel::Best ? "fused" : "products") +
                           (tokens ? "/token_major" : "/head_major");
  benchmark::RegisterBenchmark(name.c_str(), run_attention, shape, DType::BF16, 128, kernel, tokens)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  kivo::bench::setup_threads(&argc, argv);
  add(kSdxl4096, DType::F32, 0);
  for (int64_t budget : {32, 128, 512}) add(kSdxl4096, DType::F32, budget);
  add(kSdxl4096, DType::BF16, 0);
  for (const auto kernel : {kivo::tensor::AttentionKernel::Best, kivo::tensor::AttentionKernel::Products}) {
    for (const bool tokens : {false, true}) add_bf16(kSdxl4096, kernel, tokens);
  }
  add_bf16(kSdxl1024x20, kivo::tensor::AttentionKernel::Best, true);
  add_bf16(kSdxl1024x20, kivo::tensor::AttentionKernel::Products, true);
  add_bf16(kVae16384, kivo::tensor::AttentionKernel::Best, true);
  add_bf16(kVae16384, kivo::tensor::AttentionKernel::Products, true);
  add_bf16(kFlux4608, kivo::tensor::AttentionKernel::Best, false);
  add_bf16(kFlux4608, kivo::tensor::AttentionKernel::Products, false);
  add(kLarge16384, DType::F32, 0);
  add(kLarge16384, DType::F32, 128);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

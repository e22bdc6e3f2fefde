// The DiT networks at their published shapes with random bfloat16 weights:
// one MMDiT joint block at SD3.5 Large shapes (width 2432, 38 heads, q/k RMS
// norms, 4096 image + 333 context tokens, batch 2 as under guidance) and one
// Z-Image main layer (width 3840, 30 heads, 4096 image + 128 caption tokens,
// batch 1). The Z-Image layer sits behind the transformer's own forward, so
// it is timed as the difference between a one-layer and a two-layer
// transformer and a three-layer one, halved (embedders, padding and the
// final layer cancel out); the one-layer forward is printed too. Then attention memory at 1024²: the
// joint and the Z-Image attention, blocked against the whole score matrix.
// Each case prints the fastest of --passes passes (default 2) after a
// warm-up pass and the peak resident memory a pass adds. Compare with bench/dit_bench.py (python3-torch
// eager on the same shapes); bench/run_dit_benchmarks.sh runs both.
//
//   bench_dit [--threads=N] [--what=mmdit|zimage|attention|all] [--passes=2] [--profile=1]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "bench/bench_support.h"
#include "core/models/mmdit/blocks.h"
#include "platform/models/z_image/z_image_transformer.h"
#include "platform/tensor/attention.h"
#include "platform/tensor/stored_linear.h"
#include "platform/tensor/var_builder.h"
#include "platform/tensor/weight_source.h"

namespace {

namespace mmdit = kivo_core::models::mmdit;
namespace zimage = kivo::models::z_image;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using Clock = std::chrono::steady_clock;

using kivo::bench::die;
using kivo::bench::take_option;

using kivo::bench::random_weights;

bool g_profile = false;
int g_passes = 1;

// The fastest of --passes timed passes after a warm-up pass (a busy machine
// slows some passes, never speeds one up): seconds, and the peak memory the
// first timed pass added. With --profile=1, the operations of the timed
// passes.
template <class F>
double time_case(const std::string& name, F&& pass, bool single_cold_pass = false) {
  if (!single_cold_pass) pass();
  const int passes = single_cold_pass ? 1 : g_passes;
  double best = 0;
  double growth = 0;
  {
    std::optional<kivo::bench::OperationProfile> profiler;
    if (g_profile) profiler.emplace();
    for (int i = 0; i < passes; ++i) {
      kivo::bench::PeakMemory peak;
      peak.begin();
      const auto start = Clock::now();
      pass();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (i == 0) growth = peak.peak_growth_mib();
      best = i == 0 ? seconds : std::min(best, seconds);
    }
  }
  std::printf("%-34s %8.3f s   peak +%.0f MiB\n", name.c_str(), best, growth);
  std::fflush(stdout);
  return best;
}

// The block's largest product (fc1, 8192 image rows) alone: fused (weight
// prepared at use, GELU in the product) against libtorch's linear + GELU.
void run_mmdit_product() {
  constexpr int64_t kWidth = 2432, kRows = 2 * 4096;
  auto g = kivo::tensor::make_generator(6);
  kivo::tensor::InferenceGuard inference;
  const Tensor x = kivo::tensor::randn({kRows, kWidth}, DType::BF16, g);
  const Tensor weight = kivo::tensor::randn({4 * kWidth, kWidth}, DType::BF16, g) / 50;
  const Tensor bias = kivo::tensor::randn({4 * kWidth}, DType::BF16, g);
  Tensor out = at::empty({kRows, 4 * kWidth}, x.options());
  time_case("mmdit fc1 product, fused", [&] {
    kivo::tensor::FusedLinear::prepare(weight, bias).gelu_into(x, out);
  });
  time_case("mmdit fc1 product, libtorch", [&] { (void)at::gelu(at::linear(x, weight, bias), "tanh"); });
}

// The joint block's attention alone over one joint q/k/v tensor, as the
// block runs it.
void run_mmdit_attention() {
  constexpr int64_t kWidth = 2432, kHeads = 38, kImage = 4096, kContext = 333, kBatch = 2;
  const int64_t head_dim = kWidth / kHeads;
  auto g = kivo::tensor::make_generator(5);
  kivo::tensor::InferenceGuard inference;
  const Tensor joint = kivo::tensor::randn({kBatch, kContext + kImage, 3 * kWidth}, DType::BF16, g);
  time_case("mmdit joint attention", [&] {
    (void)kivo::tensor::attention_tokens(joint.narrow(2, 0, kWidth), joint.narrow(2, kWidth, kWidth),
                                         joint.narrow(2, 2 * kWidth, kWidth), kHeads,
                                         1.0 / std::sqrt(static_cast<double>(head_dim)));
  });
}

void run_mmdit() {
  constexpr int64_t kWidth = 2432, kHeads = 38, kImage = 4096, kContext = 333, kBatch = 2;
  const int64_t head_dim = kWidth / kHeads;
  kivo::bench::WeightShapes norms;
  for (const char* stream : {"context_block", "x_block"}) {
    for (const char* norm : {"ln_q", "ln_k"}) norms[std::string(stream) + ".attn." + norm + ".weight"] = {head_dim};
  }
  auto vb = random_weights(
      [&](const kivo::tensor::VarBuilder& vb) {
        auto b = mmdit::MMDiTJointBlock::load(vb, kWidth, kHeads);
        return b ? kivo::Status{} : kivo::Status(kivo::make_error(b.error()));
      },
      DType::BF16, 1.0, {}, norms);
  auto block = mmdit::MMDiTJointBlock::load(vb, kWidth, kHeads);
  if (!block) die(block.error());
  auto g = kivo::tensor::make_generator(2);
  const Tensor context = kivo::tensor::randn({kBatch, kContext, kWidth}, DType::BF16, g);
  const Tensor x = kivo::tensor::randn({kBatch, kImage, kWidth}, DType::BF16, g);
  const Tensor c = kivo::tensor::randn({kBatch, kWidth}, DType::BF16, g);
  kivo::tensor::InferenceGuard inference;
  time_case("mmdit joint block", [&] { (void)(*block)->forward(context, x, c); });
  run_mmdit_attention();
  run_mmdit_product();
}

void run_zimage() {
  zimage::ZImageConfig config = zimage::ZImageConfig::z_image_turbo();
  config.n_refiner_layers = 0;
  auto g = kivo::tensor::make_generator(3);
  // 1024²: latent 128², patches of 2 → 4096 image tokens.
  const Tensor latent = kivo::tensor::randn({1, config.in_channels, 1, 128, 128}, DType::BF16, g);
  const Tensor t = at::full({1}, 0.5, at::kBFloat16);
  const Tensor caption = kivo::tensor::randn({1, 128, config.cap_feat_dim}, DType::BF16, g);
  const Tensor mask = at::ones({1, 128}, at::kBool);
  double seconds[4] = {0, 0, 0, 0};
  for (int64_t layers : {1, 3}) {
    config.n_layers = layers;
    auto vb = random_weights(
        [&](const kivo::tensor::VarBuilder& vb) {
          auto m = zimage::ZImageTransformer::load(config, vb);
          return m ? kivo::Status{} : kivo::Status(kivo::make_error(m.error()));
        },
        DType::BF16);
    auto model = zimage::ZImageTransformer::load(config, vb);
    if (!model) die(model.error());
    kivo::tensor::InferenceGuard inference;
    seconds[layers] = time_case("z-image forward, " + std::to_string(layers) + " layer(s)", [&] {
      auto out = model->forward(latent, t, caption, mask);
      if (!out) die(out.error());
    });
  }
  std::printf("%-34s %8.3f s   ((3 layers − 1 layer) / 2)\n", "z-image block", (seconds[3] - seconds[1]) / 2);
  std::fflush(stdout);
}

void run_attention() {
  struct Shape {
    const char* name;
    int64_t batch, heads, tokens, head_dim;
  };
  // 1024²: SD3 joint attention under guidance (4096 + 333 tokens), Z-Image
  // (4096 + 128 tokens, already a multiple of 32).
  for (const Shape& s : {Shape{"joint", 2, 38, 4096 + 333, 64}, Shape{"z-image", 1, 30, 4096 + 128, 128}}) {
    auto g = kivo::tensor::make_generator(4);
    const kivo::tensor::Shape dims = {s.batch, s.heads, s.tokens, s.head_dim};
    const Tensor q = kivo::tensor::randn(dims, DType::BF16, g);
    const Tensor k = kivo::tensor::randn(dims, DType::BF16, g);
    const Tensor v = kivo::tensor::randn(dims, DType::BF16, g);
    const double scale = 1.0 / std::sqrt(static_cast<double>(s.head_dim));
    const double whole_gib = 4.0 * s.batch * s.heads * s.tokens * s.tokens / (1 << 30);
    std::printf("%s attention [%lld, %lld, %lld, %lld]: whole score matrix %.2f GiB in float32\n", s.name,
                static_cast<long long>(s.batch), static_cast<long long>(s.heads), static_cast<long long>(s.tokens),
                static_cast<long long>(s.head_dim), whole_gib);
    kivo::tensor::InferenceGuard inference;
    time_case(std::string(s.name) + " attention blocked", [&] { (void)kivo::tensor::attention(q, k, v, scale); });
    // The whole matrix is slow and memory-bound: one pass tells its peak.
    time_case(std::string(s.name) + " attention whole",
              [&] { (void)kivo::tensor::attention_whole(q, k, v, scale); }, true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kivo::bench::setup_threads(&argc, argv);
  const std::string what = take_option(&argc, argv, "what").value_or("all");
  g_profile = take_option(&argc, argv, "profile").has_value();
  g_passes = std::max(1, std::stoi(take_option(&argc, argv, "passes").value_or("2")));
  if (what == "mmdit" || what == "all") run_mmdit();
  if (what == "zimage" || what == "all") run_zimage();
  if (what == "attention" || what == "all") run_attention();
  return 0;
}

// One SDXL autoencoder decode at 1024×1024 (latents [1, 4, 128, 128], the
// real SDXL autoencoder shapes, random weights made in memory) in bfloat16
// and float32: the time of one decode after a small warm-up decode, and the
// peak resident memory it adds over the weights. Compare with
// bench/sdxl_vae_bench.py (the same computation in python3-torch eager).
//
//   bench_sdxl_vae [--threads=N] [--latent=128] [--dtype=bf16|f32] [--repeats=N] [--stages] [--profile]
//
// Each decode prints its CPU time (user, kernel), page faults and context
// switches; --repeats=N decodes N times (the first is the figure, the
// others show what a decode costs once the allocator holds its memory).
//
// Without --dtype both run, bfloat16 first; run one per process for peak
// figures that stand alone. --stages then decodes once more piece by piece
// and prints what each piece costs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sdxl_usage.h"
#include "core/models/stable_diffusion/sdxl_config.h"
#include "core/models/stable_diffusion/vae.h"
#include "platform/tensor/var_builder.h"
#include "platform/tensor/weight_source.h"

namespace {

namespace sd = kivo_core::models::stable_diffusion;
using kivo::tensor::DType;
using kivo::tensor::Tensor;

using Shapes = std::map<std::string, std::vector<int64_t>>;

// The name and shape of every tensor the autoencoder reads, found by
// building it against placeholders and reading the builder's errors.
Shapes discover_shapes(const sd::AutoEncoderKLConfig& config) {
  return kivo::bench::discover_shapes([&](const kivo::tensor::VarBuilder& vb) -> kivo::Status {
    auto model = sd::AutoEncoderKL::load(vb, 3, 3, config);
    if (!model) return kivo::make_error(model.error());
    return {};
  });
}

// Uniform weights of variance 1/fan_in, norm weights 1, small biases.
std::map<std::string, Tensor> random_weights(const Shapes& shapes, DType dtype) {
  at::manual_seed(0);
  std::map<std::string, Tensor> weights;
  for (const auto& [name, shape] : shapes) {
    Tensor t = at::empty(shape, kivo::tensor::options(dtype));
    if (shape.size() >= 2) {
      const double bound = std::sqrt(3.0 / static_cast<double>(t.numel() / shape[0]));
      t.uniform_(-bound, bound);
    } else if (name.find("norm") != std::string::npos && name.ends_with(".weight")) {
      t.fill_(1.0);
    } else {
      t.uniform_(-0.02, 0.02);
    }
    weights.emplace(name, t);
  }
  return weights;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The decoder run piece by piece, printing the time and the peak resident
// memory each piece adds over what is resident when it starts.
Tensor decode_in_stages(const sd::AutoEncoderKL& model, const Tensor& latents) {
  Tensor x = latents.to(kivo::tensor::to_scalar_type(model.dtype())).contiguous(at::MemoryFormat::ChannelsLast);
  auto stage = [&](const std::string& name, const std::function<Tensor(Tensor)>& fn) {
    kivo::bench::PeakMemory memory;
    memory.begin();
    const auto start = std::chrono::steady_clock::now();
    const auto input_shape = kivo::tensor::shape_text(x.sizes());
    x = fn(std::move(x));
    std::printf("  %-34s %-20s %7.2f s  peak +%6.0f MiB\n", name.c_str(), input_shape.c_str(), seconds_since(start),
                memory.peak_growth_mib());
  };
  const auto& decoder = model.decoder;
  if (model.post_quant_conv) stage("post_quant_conv", [&](Tensor t) { return model.post_quant_conv->forward(t); });
  stage("conv_in", [&](Tensor t) { return decoder.conv_in.forward(t); });
  stage("mid_block", [&](Tensor t) { return decoder.mid_block.forward(t); });
  for (size_t i = 0; i < decoder.up_blocks.size(); ++i) {
    const auto& block = decoder.up_blocks[i];
    for (size_t j = 0; j < block.resnets.size(); ++j) {
      stage("up_blocks." + std::to_string(i) + ".resnets." + std::to_string(j),
            [&](Tensor t) { return block.resnets[j].forward(t); });
    }
    if (block.doubling) {
      stage("up_blocks." + std::to_string(i) + ".upsampler", [&](Tensor t) { return block.doubling->forward(t); });
    } else if (block.upsampler) {
      stage("up_blocks." + std::to_string(i) + ".upsampler", [&](Tensor t) { return block.upsampler->forward(t); });
    }
  }
  stage("conv_norm_out, silu, conv_out", [&](Tensor t) {
    return decoder.conv_out.forward(decoder.conv_norm_out.forward(t, /*silu=*/true));
  });
  return x;
}

void run_decode(DType dtype, const Shapes& shapes, int64_t latent, int repeats, bool stages, bool profile) {
  const auto config = sd::sdxl_autoencoder_config();
  auto model = sd::AutoEncoderKL::load(
      kivo::tensor::VarBuilder(kivo::tensor::WeightSource::from_tensors(random_weights(shapes, dtype)), dtype), 3, 3,
      config);
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    std::exit(1);
  }
  auto generator = kivo::tensor::make_generator(1);
  // Warm-up: oneDNN builds its kernels for each shape class on first use.
  if (auto warm = model->decode(kivo::tensor::randn({1, 4, 16, 16}, DType::F32, generator)); !warm.ok()) {
    std::fprintf(stderr, "%s\n", warm.error().c_str());
    std::exit(1);
  }
  const Tensor latents = kivo::tensor::randn({1, 4, latent, latent}, DType::F32, generator);

  kivo::bench::PeakMemory memory;
  memory.begin();
  std::optional<kivo::bench::OperationProfile> operations;
  if (profile) operations.emplace();
  const kivo::bench::ProcessUsage usage;
  const auto start = std::chrono::steady_clock::now();
  auto image = model->decode(latents / sd::kSdxlVaeScalingFactor);
  const double seconds = seconds_since(start);
  const std::string spent = usage.since_start();
  operations.reset();
  if (!image.ok()) {
    std::fprintf(stderr, "%s\n", image.error().c_str());
    std::exit(1);
  }
  std::printf("sdxl_vae_decode/%s latent %lldx%lld -> image %s: %.2f s, peak RSS growth %.0f MiB, process peak %.0f MiB\n",
              std::string(kivo::tensor::dtype_name(dtype)).c_str(), static_cast<long long>(latent),
              static_cast<long long>(latent), kivo::tensor::shape_text(image->sizes()).c_str(), seconds,
              memory.peak_growth_mib(), kivo::bench::status_kib("VmHWM:") / 1024.0);
  std::printf("decode 1: %.2f s, %s\n", seconds, spent.c_str());
  for (int repeat = 2; repeat <= repeats; ++repeat) {
    image = Tensor();
    const kivo::bench::ProcessUsage again;
    const auto repeat_start = std::chrono::steady_clock::now();
    image = model->decode(latents / sd::kSdxlVaeScalingFactor);
    std::printf("decode %d: %.2f s, %s\n", repeat, seconds_since(repeat_start), again.since_start().c_str());
  }
  std::fflush(stdout);
  if (stages) {
    std::printf("stages of the same decode:\n");
    decode_in_stages(*model, latents / sd::kSdxlVaeScalingFactor);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kivo::bench::setup_threads(&argc, argv);
  int64_t latent = 128;
  bool stages = false;
  bool profile = false;
  int repeats = 1;
  std::vector<DType> dtypes = {DType::BF16, DType::F32};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--latent=", 9) == 0) {
      latent = std::atoll(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--repeats=", 10) == 0) {
      repeats = std::max(1, std::atoi(argv[i] + 10));
    } else if (std::strcmp(argv[i], "--stages") == 0) {
      stages = true;
    } else if (std::strcmp(argv[i], "--profile") == 0) {
      profile = true;
    } else if (std::strncmp(argv[i], "--dtype=", 8) == 0) {
      auto dtype = kivo::tensor::dtype_from_name(argv[i] + 8);
      if (!dtype) {
        std::fprintf(stderr, "unknown dtype %s\n", argv[i] + 8);
        return 2;
      }
      dtypes = {*dtype};
    } else {
      std::fprintf(stderr, "usage: %s [--threads=N] [--latent=128] [--dtype=bf16|f32] [--repeats=N] [--stages] [--profile]\n", argv[0]);
      return 2;
    }
  }
  kivo::tensor::InferenceGuard inference;
  const Shapes shapes = discover_shapes(sd::sdxl_autoencoder_config());
  for (DType dtype : dtypes) run_decode(dtype, shapes, latent, repeats, stages, profile);
  return 0;
}

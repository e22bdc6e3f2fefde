// FLUX at FLUX-dev shapes with random weights: one double-stream block and
// one single-stream block at a 1024×1024 image (4096 image tokens, 256 text
// tokens, width 3072, 24 heads, MLP 12288), in bfloat16 (the full
// transformer's compute type) or from a Q8_0 GGUF holding
// "double_blocks.0.*" and "single_blocks.0.*" (tools/flux/flux_block_gguf.py
// writes one; --what=gguf-blocks runs only those); and one autoencoder decode of a (1, 16, 128, 128) latent in
// float32. Each case prints the time of one pass after a warm-up pass and
// the peak resident memory it adds. Compare with bench/flux_bench.py (the
// same computation in python3-torch eager).
//
// --repeat=N times N passes after the warm-up (the first starts with the
// allocator's cached pages handed back for the peak figure; the later ones
// show a block among others, as in a whole forward). Each line also gives the
// pass's CPU time (user + system, all threads) and minor page faults.
//
// --what=gguf-accuracy runs the --gguf blocks once on their stored blocks and
// once in float32 on the same weights expanded, and prints the relative L2
// distance of each output (about 2 GB of float32 weights).
//
// --what=forward runs one whole transformer forward (random inputs, no
// warm-up: the weights are paged in from the file cache during it) from the
// GGUF file --model=FILE (tools/flux/flux_dev_gguf.py writes a FLUX-dev one).
//
//   bench_flux [--threads=N] [--image=1024] [--txt=256] [--what=blocks|gguf-blocks|gguf-accuracy|ae|all|forward]
//              [--gguf=FILE]
//              [--model=FILE] [--profile=1] [--repeat=N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "bench/bench_support.h"
#include "core/models/flux/autoencoder.h"
#include "core/models/flux/model.h"
#include "core/models/stable_diffusion_3/vae_rename.h"
#include "platform/tensor/gguf/gguf_tensor.h"
#include "platform/tensor/var_builder.h"
#include "platform/tensor/weight_source.h"

namespace {

namespace flux = kivo_core::models::flux;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using Clock = std::chrono::steady_clock;

using kivo::bench::die;
using kivo::bench::take_option;

using kivo::bench::random_weights;

// --profile: the timed pass's time by top-level tensor operation (the
// fused FLUX kernels and the attention's own softmax are not operations:
// their time is what the list leaves out).
bool g_profile = false;
int g_repeat = 1;

// User + system seconds and minor faults of the whole process so far.
struct Usage {
  double cpu_seconds = 0;
  long minor_faults = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_minflt};
  }
};

template <class F>
void time_case(const std::string& name, F&& pass) {
  pass();  // warm-up
  for (int r = 0; r < g_repeat; ++r) {
    kivo::bench::PeakMemory peak;
    if (r == 0) peak.begin();
    std::optional<kivo::bench::OperationProfile> profiler;
    if (g_profile) profiler.emplace();
    const Usage before = Usage::now();
    const auto start = Clock::now();
    pass();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = Usage::now();
    profiler.reset();
    std::printf("%-28s %8.3f s   cpu %7.2f s   faults %7ld", name.c_str(), seconds,
                after.cpu_seconds - before.cpu_seconds, after.minor_faults - before.minor_faults);
    if (r == 0) std::printf("   peak +%.0f MiB", peak.peak_growth_mib());
    std::printf("\n");
    std::fflush(stdout);
  }
}

struct BlockInputs {
  Tensor img, txt, cond, pe;
};

BlockInputs block_inputs(const flux::Config& c, int64_t image_tokens, int64_t text_tokens) {
  auto g = kivo::tensor::make_generator(2);
  const int64_t side = static_cast<int64_t>(std::sqrt(static_cast<double>(image_tokens)));
  Tensor ids = at::zeros({1, text_tokens + image_tokens, 3});
  for (int64_t i = 0; i < image_tokens; ++i) {
    ids[0][text_tokens + i][1] = static_cast<double>(i / side);
    ids[0][text_tokens + i][2] = static_cast<double>(i % side);
  }
  auto pe = flux::EmbedNd(c.axes_dim, c.theta).forward(ids);
  if (!pe) die(pe.error());
  return {kivo::tensor::randn({1, image_tokens, c.hidden_size}, DType::F32, g),
          kivo::tensor::randn({1, text_tokens, c.hidden_size}, DType::F32, g),
          kivo::tensor::randn({1, c.hidden_size}, DType::F32, g), *pe};
}

template <class Builder>
void run_blocks(const std::string& label, const flux::Config& c, const Builder& double_vb, const Builder& single_vb,
                const BlockInputs& in) {
  auto double_block = flux::model::DoubleStreamBlock::load(double_vb, c);
  if (!double_block) die(double_block.error());
  auto single_block = flux::model::SingleStreamBlock::load(single_vb, c);
  if (!single_block) die(single_block.error());
  const Tensor joined = at::cat({in.txt, in.img}, 1);
  kivo::tensor::InferenceGuard inference;
  time_case("double block " + label, [&] {
    auto out = double_block->forward(in.img, in.txt, in.cond, in.pe);
    if (!out) die(out.error());
  });
  time_case("single block " + label, [&] {
    auto out = single_block->forward(joined, in.cond, in.pe);
    if (!out) die(out.error());
  });
}

double relative_l2(const Tensor& got, const Tensor& want) {
  return ((got.to(at::kFloat) - want.to(at::kFloat)).norm() / want.to(at::kFloat).norm()).item<double>();
}

// The GGUF blocks against float32 blocks on the same weights expanded.
void run_accuracy(const std::string& path, const flux::Config& c, const BlockInputs& in) {
  auto vb = kivo::tensor::gguf::GgufVarBuilder::open(path);
  if (!vb) die(vb.error());
  std::map<std::string, Tensor> expanded;
  for (const auto& info : vb->file()->tensors()) {
    auto t = vb->get_unchecked(info.name);
    if (!t) die(t.error());
    auto f = t->dequantize(DType::F32);
    if (!f) die(f.error());
    expanded[info.name] = std::move(*f);
  }
  const kivo::tensor::VarBuilder full(kivo::tensor::WeightSource::from_tensors(std::move(expanded)), DType::F32);
  const Tensor joined = at::cat({in.txt, in.img}, 1);
  kivo::tensor::InferenceGuard inference;
  {
    auto q = flux::model::DoubleStreamBlock::load(vb->pp("double_blocks").pp(0), c);
    auto f = flux::model::DoubleStreamBlock::load(full.pp("double_blocks").pp(0), c);
    if (!q || !f) die(!q ? q.error() : f.error());
    auto qo = q->forward(in.img, in.txt, in.cond, in.pe);
    auto fo = f->forward(in.img, in.txt, in.cond, in.pe);
    if (!qo || !fo) die(!qo ? qo.error() : fo.error());
    // The blocks add to their inputs: the distance of the updates says more.
    std::printf("double block img: relative L2 %.3e (update %.3e)\n", relative_l2(qo->first, fo->first),
                relative_l2(qo->first - in.img, fo->first - in.img));
    std::printf("double block txt: relative L2 %.3e (update %.3e)\n", relative_l2(qo->second, fo->second),
                relative_l2(qo->second - in.txt, fo->second - in.txt));
  }
  auto q = flux::model::SingleStreamBlock::load(vb->pp("single_blocks").pp(0), c);
  auto f = flux::model::SingleStreamBlock::load(full.pp("single_blocks").pp(0), c);
  if (!q || !f) die(!q ? q.error() : f.error());
  auto qo = q->forward(joined, in.cond, in.pe);
  auto fo = f->forward(joined, in.cond, in.pe);
  if (!qo || !fo) die(!qo ? qo.error() : fo.error());
  std::printf("single block:     relative L2 %.3e (update %.3e)\n", relative_l2(*qo, *fo),
              relative_l2(*qo - joined, *fo - joined));
  std::fflush(stdout);
}

// One forward of the whole transformer from a GGUF file.
void run_forward(const std::string& path, const flux::Config& c, int64_t image_tokens, int64_t text_tokens) {
  const auto load_start = Clock::now();
  auto vb = kivo::tensor::gguf::GgufVarBuilder::open(path);
  if (!vb) die(vb.error());
  auto model = flux::model::Flux::create(c, *vb);
  if (!model) die(model.error());
  std::printf("%-28s %8.3f s\n", "load (mapped)", std::chrono::duration<double>(Clock::now() - load_start).count());
  auto g = kivo::tensor::make_generator(4);
  const int64_t side = static_cast<int64_t>(std::sqrt(static_cast<double>(image_tokens)));
  Tensor img_ids = at::zeros({1, image_tokens, 3});
  for (int64_t i = 0; i < image_tokens; ++i) {
    img_ids[0][i][1] = static_cast<double>(i / side);
    img_ids[0][i][2] = static_cast<double>(i % side);
  }
  const Tensor img = kivo::tensor::randn({1, image_tokens, c.in_channels}, DType::F32, g);
  const Tensor txt = kivo::tensor::randn({1, text_tokens, c.context_in_dim}, DType::F32, g);
  const Tensor txt_ids = at::zeros({1, text_tokens, 3});
  const Tensor y = kivo::tensor::randn({1, c.vec_in_dim}, DType::F32, g);
  const Tensor t = at::full({1}, 0.5, at::kFloat);
  kivo::tensor::InferenceGuard inference;
  kivo::bench::PeakMemory peak;
  peak.begin();
  const auto start = Clock::now();
  std::optional<kivo::bench::OperationProfile> profiler;
  if (g_profile) profiler.emplace();
  const Usage before = Usage::now();
  auto out = model->forward(img, img_ids, txt, txt_ids, t, y, std::nullopt);
  if (!out) die(out.error());
  const Usage after = Usage::now();
  profiler.reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-28s %8.3f s   cpu %7.2f s   faults %7ld   peak +%.0f MiB   output finite: %s\n",
              "transformer forward gguf", seconds, after.cpu_seconds - before.cpu_seconds,
              after.minor_faults - before.minor_faults, peak.peak_growth_mib(),
              at::isfinite(*out).all().item<bool>() ? "yes" : "no");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kivo::bench::setup_threads(&argc, argv);
  const int64_t image = std::stoll(take_option(&argc, argv, "image").value_or("1024"));
  const int64_t text_tokens = std::stoll(take_option(&argc, argv, "txt").value_or("256"));
  const std::string what = take_option(&argc, argv, "what").value_or("all");
  const auto gguf = take_option(&argc, argv, "gguf");
  const auto model_path = take_option(&argc, argv, "model");
  g_profile = take_option(&argc, argv, "profile").has_value();
  g_repeat = std::max(1, std::stoi(take_option(&argc, argv, "repeat").value_or("1")));
  const flux::Config c = flux::Config::dev();
  const int64_t image_tokens = (image / 16) * (image / 16);
  std::printf("FLUX-dev shapes, image %lld² (%lld image + %lld text tokens)\n", static_cast<long long>(image),
              static_cast<long long>(image_tokens), static_cast<long long>(text_tokens));

  if (what == "gguf-accuracy") {
    if (!gguf) die("--what=gguf-accuracy needs --gguf=FILE");
    run_accuracy(*gguf, c, block_inputs(c, image_tokens, text_tokens));
  }
  if (what == "blocks" || what == "gguf-blocks" || what == "all") {
    const BlockInputs in = block_inputs(c, image_tokens, text_tokens);
    if (what != "gguf-blocks") {
      auto double_vb = random_weights(
          [&](const kivo::tensor::VarBuilder& vb) {
            auto b = flux::model::DoubleStreamBlock::load(vb, c);
            return b ? kivo::Status{} : kivo::Status(kivo::make_error(b.error()));
          },
          DType::BF16, 1.0);
      auto single_vb = random_weights(
          [&](const kivo::tensor::VarBuilder& vb) {
            auto b = flux::model::SingleStreamBlock::load(vb, c);
            return b ? kivo::Status{} : kivo::Status(kivo::make_error(b.error()));
          },
          DType::BF16, 1.0);
      run_blocks("bf16", c, double_vb, single_vb, in);
    }
    if (what == "gguf-blocks" && !gguf) die("--what=gguf-blocks needs --gguf=FILE");
    if (gguf) {
      auto vb = kivo::tensor::gguf::GgufVarBuilder::open(*gguf);
      if (!vb) die(vb.error());
      run_blocks("gguf", c, vb->pp("double_blocks").pp(0), vb->pp("single_blocks").pp(0), in);
    }
  }

  if (what == "ae" || what == "all") {
    const flux::AutoEncoderConfig config;
    // Discovered under the network's own names, stored under the file's.
    auto vb = random_weights(
        [&](const kivo::tensor::VarBuilder& vb) {
          auto ae = kivo_core::models::stable_diffusion::AutoEncoderKL::load(vb, 3, 3, config.kl_config());
          return ae ? kivo::Status{} : kivo::Status(kivo::make_error(ae.error()));
        },
        DType::F32, 1.0, kivo_core::models::stable_diffusion_3::sd3_vae_vb_rename);
    auto ae = flux::AutoEncoder::create(config, vb);
    if (!ae) die(ae.error());
    auto g = kivo::tensor::make_generator(3);
    const Tensor latent = kivo::tensor::randn({1, 16, image / 8, image / 8}, DType::F32, g);
    kivo::tensor::InferenceGuard inference;
    time_case("autoencoder decode f32", [&] {
      auto out = ae->decode(latent);
      if (!out) die(out.error());
    });
  }
  if (what == "forward") {
    if (!model_path) die("--what=forward needs --model=FILE (a FLUX-dev GGUF)");
    run_forward(*model_path, c, image_tokens, text_tokens);
  }
  return 0;
}

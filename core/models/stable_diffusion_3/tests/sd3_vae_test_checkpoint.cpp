#include "core/models/stable_diffusion_3/tests/sd3_vae_test_checkpoint.h"

#include <ATen/ATen.h>

#include <utility>
#include <vector>

#include "core/models/stable_diffusion_3/vae_rename.h"
#include "core/models/stable_diffusion_3/vae_round_trip.h"
#include "platform/tensor/testing/hub_checkpoint_writer.h"

namespace kivo_test {
namespace {

using kivo::tensor::Tensor;
using Shape = std::vector<int64_t>;

class Weights {
 public:
  explicit Weights(std::string drop) : drop_(std::move(drop)), generator_(at::make_generator<at::CPUGeneratorImpl>(11)) {}

  // `name` as the autoencoder asks for it, relative to its root.
  void add(const std::string& name, const Shape& shape, double scale) {
    const std::string stored =
        kivo_core::models::stable_diffusion_3::sd3_vae_vb_rename("first_stage_model." + name);
    if (stored == drop_) return;
    Tensor t = at::randn(shape, generator_, at::TensorOptions().dtype(at::kFloat)) * scale;
    tensors_.emplace_back(stored, t.to(at::kHalf));
  }
  void norm(const std::string& name, int64_t channels) {
    tensors_.emplace_back(rename(name + ".weight"), at::ones({channels}, at::kHalf));
    tensors_.emplace_back(rename(name + ".bias"), at::zeros({channels}, at::kHalf));
  }
  void conv(const std::string& name, int64_t out, int64_t in, int64_t k) {
    add(name + ".weight", {out, in, k, k}, 1.0 / std::sqrt(static_cast<double>(in * k * k)));
    add(name + ".bias", {out}, 0.02);
  }
  void resnet(const std::string& name, int64_t in, int64_t out) {
    norm(name + ".norm1", in);
    conv(name + ".conv1", out, in, 3);
    norm(name + ".norm2", out);
    conv(name + ".conv2", out, out, 3);
    if (in != out) conv(name + ".conv_shortcut", out, in, 1);
  }
  void mid(const std::string& name, int64_t c) {
    resnet(name + ".resnets.0", c, c);
    const std::string a = name + ".attentions.0";
    norm(a + ".group_norm", c);
    // Stored as 1×1 convolutions, as the published single files hold them.
    for (const char* p : {".query", ".key", ".value", ".proj_attn"}) conv(a + p, c, c, 1);
    resnet(name + ".resnets.1", c, c);
  }
  std::vector<std::pair<std::string, Tensor>>& tensors() { return tensors_; }

 private:
  std::string rename(const std::string& name) const {
    return kivo_core::models::stable_diffusion_3::sd3_vae_vb_rename("first_stage_model." + name);
  }
  std::string drop_;
  at::Generator generator_;
  std::vector<std::pair<std::string, Tensor>> tensors_;
};

}  // namespace

kivo::Status write_sd3_vae_checkpoint(const std::filesystem::path& hub_cache, const std::string& drop) {
  const auto config = kivo_core::models::stable_diffusion_3::sd3_vae_config();
  const auto& channels = config.block_out_channels;
  const int64_t layers = config.layers_per_block;
  const int64_t latent = config.latent_channels;
  Weights w(drop);

  w.conv("encoder.conv_in", channels[0], 3, 3);
  int64_t in = channels[0];
  for (size_t i = 0; i < channels.size(); ++i) {
    const std::string block = "encoder.down_blocks." + std::to_string(i);
    for (int64_t j = 0; j < layers; ++j) {
      w.resnet(block + ".resnets." + std::to_string(j), j == 0 ? in : channels[i], channels[i]);
    }
    if (i + 1 < channels.size()) w.conv(block + ".downsamplers.0.conv", channels[i], channels[i], 3);
    in = channels[i];
  }
  w.mid("encoder.mid_block", channels.back());
  w.norm("encoder.conv_norm_out", channels.back());
  w.conv("encoder.conv_out", 2 * latent, channels.back(), 3);

  w.conv("decoder.conv_in", channels.back(), latent, 3);
  w.mid("decoder.mid_block", channels.back());
  in = channels.back();
  for (size_t i = 0; i < channels.size(); ++i) {
    const int64_t out = channels[channels.size() - 1 - i];
    const std::string block = "decoder.up_blocks." + std::to_string(i);
    for (int64_t j = 0; j <= layers; ++j) w.resnet(block + ".resnets." + std::to_string(j), j == 0 ? in : out, out);
    if (i + 1 < channels.size()) w.conv(block + ".upsamplers.0.conv", out, out, 3);
    in = out;
  }
  w.norm("decoder.conv_norm_out", channels[0]);
  w.conv("decoder.conv_out", 3, channels[0], 3);

  return kivo::fixtures::HubCacheWriter(hub_cache)
      .tensors(kivo_core::models::stable_diffusion_3::kSd3VaeRepo, kivo_core::models::stable_diffusion_3::kSd3VaeFile,
               w.tensors());
}

}  // namespace kivo_test

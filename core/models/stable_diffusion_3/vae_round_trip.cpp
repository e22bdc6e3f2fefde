#include "core/models/stable_diffusion_3/vae_round_trip.h"

#include <ATen/ATen.h>


#include "core/models/stable_diffusion_3/vae_rename.h"
#include "core/tensor/checked.h"
#include "core/tensor/image_io.h"
#include "platform/hub/hub_client.h"
#include "platform/tensor/tensor.h"
#include "platform/text/console_text.h"
#include "platform/text/quoted_text.h"

namespace kivo_core::models::stable_diffusion_3 {

using kivo::make_error;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using kivo::tensor::VarBuilder;
using kivo_core::tensor::checked;
using stable_diffusion::AutoEncoderKL;
using kivo::text::say;

stable_diffusion::AutoEncoderKLConfig sd3_vae_config() {
  stable_diffusion::AutoEncoderKLConfig c;
  c.block_out_channels = {128, 256, 512, 512};
  c.layers_per_block = 2;
  c.latent_channels = 16;
  c.norm_num_groups = 32;
  c.use_quant_conv = false;
  c.use_post_quant_conv = false;
  return c;
}

VarBuilder sd3_vae_weights(const VarBuilder& root) {
  return root.rename([](std::string_view name) { return sd3_vae_vb_rename(name); }).pp("first_stage_model");
}

kivo::Result<AutoEncoderKL> build_sd3_vae_autoencoder(const VarBuilder& vb) {
  return AutoEncoderKL::load(vb, 3, 3, sd3_vae_config());
}

kivo::Result<Tensor> sd3_vae_encode(const AutoEncoderKL& vae, const Tensor& image,
                                    std::optional<kivo::tensor::Generator> generator) {
  auto distribution = vae.encode(image);
  if (!distribution) return make_error(distribution.error());
  auto sample = distribution->sample(std::move(generator));
  if (!sample) return make_error(sample.error());
  // Scaled first, then shifted (the SD3 latent format).
  return checked([&] { return *sample * kSd3LatentScale - kSd3LatentShift; });
}

kivo::Result<Tensor> sd3_vae_decode(const AutoEncoderKL& vae, const Tensor& latent) {
  auto input = checked([&] { return latent / kSd3LatentScale + kSd3LatentShift; });
  if (!input) return make_error(input.error());
  return vae.decode(*input);
}

kivo::Result<Tensor> sd3_image_to_pixels(const Tensor& image) {
  // Through f32 so the truncation sees the exact (x + 1) · 127.5.
  return checked([&] { return ((image.to(at::kFloat).clamp(-1.0, 1.0) + 1.0) * 127.5).to(at::kByte); });
}

std::string sd3_round_trip_path(const std::string& input) { return input + "-vae-enc-dec.png"; }

kivo::Result<std::string> sd3_vae_encode_decode(const std::string& path, const VaeRoundTripOptions& options) {
  say("vae encode decode for " + path + "\n");
  auto hub_client = kivo::hub::HubClient::given_or_from_env(options.hub);
  if (!hub_client) return make_error(hub_client.error());
  const kivo::hub::HubClient* hub = &*hub_client;

  auto image = files::image_to_tensor(path, options.dtype);
  if (!image) return make_error(image.error());
  say("pixels loaded to gopu for img2img " + kivo::tensor::describe(*image) + "\n");

  auto checkpoint = hub->get(kSd3VaeRepo, kSd3VaeFile);
  if (!checkpoint) return make_error(checkpoint.error());
  auto root = VarBuilder::from_files({*checkpoint}, options.dtype);
  if (!root) return make_error(root.error());
  auto vae = build_sd3_vae_autoencoder(sd3_vae_weights(*root));
  if (!vae) return make_error(vae.error());

  auto latent = sd3_vae_encode(*vae, *image);
  if (!latent) return make_error(latent.error());
  auto latent16 = checked([&] { return latent->to(kivo::tensor::to_scalar_type(options.dtype)); });
  if (!latent16) return make_error(latent16.error());
  say("image encoded to latent space " + kivo::tensor::describe(*latent16) + "\n");

  auto decoded = sd3_vae_decode(*vae, *latent16);
  if (!decoded) return make_error(decoded.error());
  say("new image dencoded from latent space " + kivo::tensor::describe(*decoded) + "\n");
  auto pixels = sd3_image_to_pixels(*decoded);
  if (!pixels) return make_error(pixels.error());
  say("new image clamped " + kivo::tensor::describe(*pixels) + "\n");

  const std::string out = sd3_round_trip_path(path);
  auto first = checked([&] { return (*pixels)[0].contiguous(); });
  if (!first) return make_error(first.error());
  if (auto saved = files::save_image(*first, out); !saved) return make_error(saved.error());
  say("new image saved " + kivo::text::quoted_path(out) + "\n");
  return out;
}

}  // namespace kivo_core::models::stable_diffusion_3

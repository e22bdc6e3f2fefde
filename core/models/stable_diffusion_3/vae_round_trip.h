// The 16-channel autoencoder of SD3 single-file checkpoints and the round
// trip the Tech Lab shows: one image file through the encoder and back,
// written beside it as "<input>-vae-enc-dec.png" so a user can see what the
// autoencoder keeps of a picture.
//
// Latents carry the SD3 latent format: latent = sample · 1.5305 − 0.0609
// after encoding, latent / 1.5305 + 0.0609 before decoding.
#pragma once

#include <optional>
#include <string>

#include "core/models/stable_diffusion/vae.h"
#include "platform/result.h"
#include "platform/tensor/dtype.h"
#include "platform/tensor/tensor_fwd.h"
#include "platform/tensor/var_builder.h"

namespace kivo::hub {
class HubClient;
}

namespace kivo_core::models::stable_diffusion_3 {

inline constexpr double kSd3LatentScale = 1.5305;
inline constexpr double kSd3LatentShift = 0.0609;

// Where the round trip takes its autoencoder from (the whole file is
// fetched, although only its autoencoder part is read).
inline constexpr const char* kSd3VaeRepo = "stabilityai/stable-diffusion-3.5-large";
inline constexpr const char* kSd3VaeFile = "sd3.5_large.safetensors";

// 3 → 3 channels, levels 128/256/512/512, 2 layers each, 16 latent
// channels, 32 groups, no quantisation convolutions.
stable_diffusion::AutoEncoderKLConfig sd3_vae_config();

// `root` at the checkpoint's root: the builder with the single-file renaming
// installed and the prefix "first_stage_model" pushed after it.
kivo::tensor::VarBuilder sd3_vae_weights(const kivo::tensor::VarBuilder& root);

// `vb` as sd3_vae_weights gives it; the builder's error for a missing or
// misshaped weight.
kivo::Result<stable_diffusion::AutoEncoderKL> build_sd3_vae_autoencoder(const kivo::tensor::VarBuilder& vb);

// image (1, 3, H, W) in [−1, 1] → one drawn sample, scaled then shifted.
kivo::Result<kivo::tensor::Tensor> sd3_vae_encode(const stable_diffusion::AutoEncoderKL& vae,
                                                  const kivo::tensor::Tensor& image,
                                                  std::optional<kivo::tensor::Generator> generator = std::nullopt);
// latent → image tensor (values about −1 … 1).
kivo::Result<kivo::tensor::Tensor> sd3_vae_decode(const stable_diffusion::AutoEncoderKL& vae,
                                                  const kivo::tensor::Tensor& latent);
// Clamped to −1 … 1, then (x + 1) · 127.5 truncated to u8.
kivo::Result<kivo::tensor::Tensor> sd3_image_to_pixels(const kivo::tensor::Tensor& image);

// "{input}-vae-enc-dec.png": the input's whole name stays in front.
std::string sd3_round_trip_path(const std::string& input);

struct VaeRoundTripOptions {
  const kivo::hub::HubClient* hub = nullptr;  // none: the client from the environment
  // The networks' working type (the checkpoint's 16-bit weights are
  // converted at load).
  kivo::tensor::DType dtype = kivo::tensor::DType::BF16;
};

// The round trip of the image at `path`: the written file's path, or the
// first failure. Nothing is written unless every step before the write
// succeeded, and the write itself replaces the file whole.
kivo::Result<std::string> sd3_vae_encode_decode(const std::string& path, const VaeRoundTripOptions& options = {});

}  // namespace kivo_core::models::stable_diffusion_3

// The configuration of an SDXL render: the image size (rounded up to a
// multiple of 8), the built-in configurations of the UNet, the autoencoder
// and both text encoders, and the scheduler configuration chosen by the
// render's scheduler name; and the builders that memory-map one weight file
// and build the UNet or the autoencoder from it.
//
// Weights stored in f16 are computed in bfloat16 on the CPU (libtorch has no
// f16 convolution or matrix kernels there): see compute_dtype.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/models/stable_diffusion/clip.h"
#include "core/models/stable_diffusion/schedulers.h"
#include "core/models/stable_diffusion/unet_2d.h"
#include "core/models/stable_diffusion/vae.h"
#include "platform/result.h"
#include "platform/tensor/tensor.h"

namespace kivo_core::models::stable_diffusion {

// The side of an image: absent → 1024; otherwise rounded up to a multiple
// of 8 (1000 stays, 1001 → 1008, 7 → 8). Sides within 7 of the largest
// 64-bit value round down to the largest multiple of 8 instead of wrapping.
uint64_t sdxl_image_side(std::optional<uint64_t> side);

// The SDXL autoencoder: [128, 256, 512, 512], 2 layers, 4 latent channels,
// 32 groups, both quantisation convolutions.
AutoEncoderKLConfig sdxl_autoencoder_config();

// The scheduler configuration of a scheduler name (exact, case-sensitive):
// none → DDIM with leading spacing; "DDPM"; "KIVO_V1"; "EULER_ANCESTRAL";
// any other text ("DDIM" included) → DDIM with trailing spacing. eta absent
// → 0.0.
std::shared_ptr<const SchedulerConfig> sdxl_scheduler_config(const std::optional<std::string>& name,
                                                             std::optional<double> eta);

// The element type a network computes in for the precision a render asks:
// F16 becomes BF16 on the CPU (the only device here); others stay.
kivo::tensor::DType compute_dtype(kivo::tensor::DType requested,
                                  kivo::tensor::Device device = kivo::tensor::Device::Cpu);

struct StableDiffusionConfig {
  UNet2DConditionModelConfig unet;
  AutoEncoderKLConfig autoencoder;
  clip::ClipTextConfig clip;
  std::optional<clip::ClipTextConfig> clip2;
  std::shared_ptr<const SchedulerConfig> scheduler;
  uint64_t width = 1024;
  uint64_t height = 1024;

  // Prints "height, width: {} {} sampler {}\n" (the scheduler name's debug
  // form, None when absent). Cannot fail.
  static StableDiffusionConfig sdxl(std::optional<int64_t> sliced_attention_size, std::optional<uint64_t> height,
                                    std::optional<uint64_t> width, std::optional<double> eta,
                                    const std::optional<std::string>& scheduler);

  // The scheduler for a number of inference steps (the configuration's
  // limits apply).
  kivo::Result<std::unique_ptr<Scheduler>> build_scheduler(size_t inference_steps) const;

  // Memory-map one safetensors file and build the network in
  // compute_dtype(dtype): the UNet with 4 latent channels in and out and
  // flash attention off, the autoencoder with 3 image channels in and out.
  // An unreadable file or a missing or mis-shaped tensor gives the weight
  // store's error (naming the tensor).
  kivo::Result<UNet2DConditionModel> build_unet(const std::filesystem::path& weights, kivo::tensor::Device device,
                                                kivo::tensor::DType dtype) const;
  kivo::Result<AutoEncoderKL> build_vae(const std::filesystem::path& weights, kivo::tensor::Device device,
                                        kivo::tensor::DType dtype) const;
};

}  // namespace kivo_core::models::stable_diffusion

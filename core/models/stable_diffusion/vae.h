// AutoEncoderKL: the KL variational autoencoder of the SDXL pipeline.
//
// The encoder turns an image [B, 3, H, W] in [−1, 1] into a diagonal
// Gaussian over latents [B, latent_channels, H/2^(n−1), W/2^(n−1)]; the
// decoder turns latents back into an image. Weights are looked up in the
// diffusers layout ("encoder.conv_in", "encoder.down_blocks.{i}.resnets.{j}",
// "encoder.mid_block.attentions.0", "quant_conv", "post_quant_conv",
// "decoder.up_blocks.{i}.upsamplers.0.conv", ...); tensors no name covers are
// never read. The model neither scales nor shifts latents: callers multiply
// a drawn sample by kSdxlVaeScalingFactor and divide latents by it before
// decoding.
//
// Also here: the autoencoder's own blocks (DownEncoderBlock2D,
// UpDecoderBlock2D and UNetMidBlock2D, built from the shared residual block,
// resamplers and attention block).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/models/stable_diffusion/attention.h"
#include "core/models/stable_diffusion/layers.h"
#include "core/models/stable_diffusion/resnet.h"
#include "core/models/stable_diffusion/trace_span.h"
#include "core/models/stable_diffusion/unet_2d_blocks.h"

namespace kivo_core::models::stable_diffusion {

// SDXL's latent scaling factor (applied by the callers, never by the model).
inline constexpr double kSdxlVaeScalingFactor = 0.13025;

// --- the autoencoder's blocks -------------------------------------------------

struct DownEncoderBlock2DConfig {
  int64_t num_layers = 1;
  double resnet_eps = 1e-6;
  int64_t resnet_groups = 32;
  double output_scale_factor = 1.0;
  bool add_downsample = true;
  int64_t downsample_padding = 1;
};

// Residual blocks without time projection ("resnets.{i}"), then an optional
// stride-2 downsampler ("downsamplers.0").
struct DownEncoderBlock2D {
  std::vector<ResnetBlock2D> resnets;
  std::optional<Downsample2D> downsampler;
  TraceSpan span{"down-enc2d"};
  DownEncoderBlock2DConfig config;

  static Result<DownEncoderBlock2D> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                         const DownEncoderBlock2DConfig& config);
  // Takes x by value: a caller that moves it in frees it as soon as the
  // first residual block is done (full-size activations are large).
  Tensor forward(Tensor x) const;
};

// Nearest doubling followed by a 3×3 convolution (padding 1), computed on
// the input grid: an output pixel sees a 2×2 window of the input whose taps
// are sums of the 3×3 kernel's, so the four pixel parities are one 2×2
// convolution with four times the output channels (16 products per input
// pixel and channel pair instead of 36), and the doubled input is never
// made. Same result as upsampling then convolving, up to the rounding of
// the summed taps in the weights' type.
struct DoublingConv2d {
  // 2×2 kernel, padding 1: weight [4·out, in, 2, 2], bias [4·out], parities
  // (row, column) = (0,0), (0,1), (1,0), (1,1).
  Conv2d conv;

  static DoublingConv2d from(const Conv2d& conv);  // conv: 3×3, stride 1, padding 1
  // x [B, in, H, W] → [B, out, 2H, 2W], channels-last.
  Tensor forward(const Tensor& x) const;
};

struct UpDecoderBlock2DConfig {
  int64_t num_layers = 1;
  double resnet_eps = 1e-6;
  int64_t resnet_groups = 32;
  double output_scale_factor = 1.0;
  bool add_upsample = true;
};

// Residual blocks without time projection ("resnets.{i}"), then an optional
// doubling upsampler ("upsamplers.0").
struct UpDecoderBlock2D {
  std::vector<ResnetBlock2D> resnets;
  std::optional<Upsample2D> upsampler;
  std::optional<DoublingConv2d> doubling;  // the upsampler, run on the input grid
  TraceSpan span{"up-dec2d"};
  UpDecoderBlock2DConfig config;

  static Result<UpDecoderBlock2D> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                       const UpDecoderBlock2DConfig& config);
  // Takes x by value, as DownEncoderBlock2D::forward.
  Tensor forward(Tensor x) const;
};

struct UNetMidBlock2DConfig {
  int64_t num_layers = 1;
  double resnet_eps = 1e-6;
  std::optional<int64_t> resnet_groups;  // absent: min(channels / 4, 32)
  std::optional<int64_t> head_channels;  // absent: one head over all channels
  double output_scale_factor = 1.0;
};

// "resnets.0", then num_layers pairs of ("attentions.{i}", "resnets.{i+1}").
struct UNetMidBlock2D {
  ResnetBlock2D resnet;
  std::vector<std::pair<AttentionBlock, ResnetBlock2D>> attn_resnets;
  TraceSpan span{"mid2d"};
  UNetMidBlock2DConfig config;

  static Result<UNetMidBlock2D> load(const VarBuilder& vb, int64_t channels, std::optional<int64_t> temb_channels,
                                     const UNetMidBlock2DConfig& config);
  Tensor forward(const Tensor& x, const std::optional<Tensor>& temb = std::nullopt) const;
};

// --- the autoencoder ----------------------------------------------------------

struct AutoEncoderKLConfig {
  std::vector<int64_t> block_out_channels;  // highest resolution first; at least one level
  int64_t layers_per_block = 2;
  int64_t latent_channels = 4;
  int64_t norm_num_groups = 32;
  bool use_quant_conv = true;
  bool use_post_quant_conv = true;

  // At least one level, positive sizes, and a group count that divides every
  // level; the error says which limit is broken.
  kivo::Status validate() const;
  // Image height or width per latent one: 2^(levels − 1).
  int64_t downscale_factor() const;
};

// A diagonal Gaussian over latents: mean and standard deviation.
struct DiagonalGaussianDistribution {
  Tensor mean;  // [B, latent_channels, h, w]
  Tensor std;   // same shape

  // From the encoder's output [B, 2·latent_channels, h, w]: the first half
  // of the channels is the mean, the second the log-variance, unclamped
  // (std = exp(0.5 · logvar) in the tensor's own element type).
  static Result<DiagonalGaussianDistribution> create(const Tensor& parameters);
  // mean + std · noise, the noise standard normal in the mean's shape and
  // element type; drawn from `generator` when given (seeded like
  // torch.manual_seed), else from libtorch's default generator.
  Result<Tensor> sample(std::optional<kivo::tensor::Generator> generator = std::nullopt) const;
};

class Encoder {
 public:
  static Result<Encoder> load(const VarBuilder& vb, int64_t in_channels, const AutoEncoderKLConfig& config);
  // image [B, in, H, W] → [B, 2·latent_channels, h, w] (mean and log-variance).
  Tensor forward(const Tensor& image) const;

  Conv2d conv_in;
  std::vector<DownEncoderBlock2D> down_blocks;
  UNetMidBlock2D mid_block;
  GroupNorm conv_norm_out;
  Conv2d conv_out;
};

class Decoder {
 public:
  static Result<Decoder> load(const VarBuilder& vb, int64_t out_channels, const AutoEncoderKLConfig& config);
  // latents [B, latent_channels, h, w] → image [B, out, h·2^(n−1), w·2^(n−1)].
  Tensor forward(const Tensor& latents) const;

  Conv2d conv_in;
  UNetMidBlock2D mid_block;
  std::vector<UpDecoderBlock2D> up_blocks;  // deepest level first
  GroupNorm conv_norm_out;
  Conv2d conv_out;
};

class AutoEncoderKL {
 public:
  // vb at the file's root, in the element type the model computes in. A
  // configuration outside the limits is refused; the first failing lookup
  // ends construction with the builder's error (naming the tensor).
  static Result<AutoEncoderKL> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                    const AutoEncoderKLConfig& config);

  // Both take their input in any floating type and convert it to the model's
  // element type (f16 weights may compute in bf16 on the CPU, so the caller
  // need not know which); results come back in the model's element type.
  // Shape errors give the tensor library's error. Run in inference mode.
  Result<DiagonalGaussianDistribution> encode(const Tensor& image) const;
  Result<Tensor> decode(const Tensor& latents) const;

  kivo::tensor::DType dtype() const { return dtype_; }
  const AutoEncoderKLConfig& config() const { return config_; }

  Encoder encoder;
  Decoder decoder;
  std::optional<Conv2d> quant_conv;
  std::optional<Conv2d> post_quant_conv;

 private:
  AutoEncoderKLConfig config_;
  kivo::tensor::DType dtype_ = kivo::tensor::DType::F32;
};

}  // namespace kivo_core::models::stable_diffusion

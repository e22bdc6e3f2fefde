// The resamplers and the down, middle and up blocks of the UNet.
//
// Downsample2D (stride-2 3×3 convolution "conv") and Upsample2D
// (nearest-neighbour resize, then a 3×3 convolution "conv") serve the
// autoencoder's blocks as well. A down block returns its output and the skip
// tensors it recorded (one per residual block, then the downsampled tensor);
// an up block consumes the same number of skip tensors, last one first,
// concatenating each to its input along the channel axis.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/models/stable_diffusion/attention.h"
#include "core/models/stable_diffusion/layers.h"
#include "core/models/stable_diffusion/resnet.h"
#include "core/models/stable_diffusion/trace_span.h"

namespace kivo_core::models::stable_diffusion {

// Height and width an upsampler must reach exactly (odd latent sizes).
struct UpsampleSize {
  int64_t height = 0;
  int64_t width = 0;
};

struct Downsample2D {
  Conv2d conv;
  int64_t padding = 1;
  TraceSpan span{"downsample2d"};

  // padding 0: the input is first padded with one zero column on the right
  // and one zero row at the bottom.
  static Result<Downsample2D> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels, int64_t padding);
  Tensor forward(const Tensor& x) const;
};

struct Upsample2D {
  Conv2d conv;
  TraceSpan span{"upsample2d"};

  static Result<Upsample2D> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels);
  // To `size` when given, else to twice the height and width.
  Tensor forward(const Tensor& x, const std::optional<UpsampleSize>& size = std::nullopt) const;
};

// A block's output and the skip tensors it recorded, in recording order.
struct DownBlockOutput {
  Tensor output;
  std::vector<Tensor> skips{};
};

struct DownBlock2DConfig {
  int64_t num_layers = 1;
  double resnet_eps = 1e-6;
  int64_t resnet_groups = 32;
  double output_scale_factor = 1.0;
  bool add_downsample = true;
  int64_t downsample_padding = 1;
};

struct DownBlock2D {
  std::vector<ResnetBlock2D> resnets{};
  std::optional<Downsample2D> downsampler{};
  TraceSpan span{"down2d"};
  DownBlock2DConfig config;

  static Result<DownBlock2D> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                  std::optional<int64_t> temb_channels, const DownBlock2DConfig& config);
  DownBlockOutput forward(const Tensor& x, const std::optional<Tensor>& temb) const;
};

struct CrossAttnDownBlock2DConfig {
  DownBlock2DConfig downblock;
  int64_t num_heads = 1;
  int64_t cross_attention_dim = 0;
  std::optional<int64_t> sliced_attention_size{};
  bool use_linear_projection = false;
  int64_t transformer_layers_per_block = 1;
};

struct CrossAttnDownBlock2D {
  DownBlock2D downblock;
  std::vector<SpatialTransformer> attentions{};
  TraceSpan span{"xa-down2d"};
  CrossAttnDownBlock2DConfig config;

  static Result<CrossAttnDownBlock2D> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                           std::optional<int64_t> temb_channels, bool use_flash_attn,
                                           const CrossAttnDownBlock2DConfig& config);
  DownBlockOutput forward(const Tensor& x, const std::optional<Tensor>& temb,
                          const std::optional<Tensor>& encoder_hidden_states) const;
};

struct UpBlock2DConfig {
  int64_t num_layers = 1;
  double resnet_eps = 1e-6;
  int64_t resnet_groups = 32;
  double output_scale_factor = 1.0;
  bool add_upsample = true;
};

struct UpBlock2D {
  std::vector<ResnetBlock2D> resnets{};
  std::optional<Upsample2D> upsampler{};
  TraceSpan span{"up2d"};
  UpBlock2DConfig config;

  // in_channels: the skip channels of the last residual block;
  // prev_output_channels: the input of the first one.
  static Result<UpBlock2D> load(const VarBuilder& vb, int64_t in_channels, int64_t prev_output_channels,
                                int64_t out_channels, std::optional<int64_t> temb_channels,
                                const UpBlock2DConfig& config);
  // skips: at least num_layers tensors, used last first.
  Tensor forward(const Tensor& x, const std::vector<Tensor>& skips, const std::optional<Tensor>& temb,
                 const std::optional<UpsampleSize>& upsample_size) const;
};

struct CrossAttnUpBlock2DConfig {
  UpBlock2DConfig upblock;
  int64_t num_heads = 1;
  int64_t cross_attention_dim = 0;
  std::optional<int64_t> sliced_attention_size{};
  bool use_linear_projection = false;
  int64_t transformer_layers_per_block = 1;
};

struct CrossAttnUpBlock2D {
  UpBlock2D upblock;
  std::vector<SpatialTransformer> attentions{};
  TraceSpan span{"xa-up2d"};
  CrossAttnUpBlock2DConfig config;

  static Result<CrossAttnUpBlock2D> load(const VarBuilder& vb, int64_t in_channels, int64_t prev_output_channels,
                                         int64_t out_channels, std::optional<int64_t> temb_channels,
                                         bool use_flash_attn, const CrossAttnUpBlock2DConfig& config);
  Tensor forward(const Tensor& x, const std::vector<Tensor>& skips, const std::optional<Tensor>& temb,
                 const std::optional<UpsampleSize>& upsample_size,
                 const std::optional<Tensor>& encoder_hidden_states) const;
};

struct UNetMidBlock2DCrossAttnConfig {
  int64_t num_layers = 1;
  double resnet_eps = 1e-6;
  std::optional<int64_t> resnet_groups{};  // absent: min(channels / 4, 32)
  int64_t num_heads = 1;
  double output_scale_factor = 1.0;
  int64_t cross_attention_dim = 0;
  std::optional<int64_t> sliced_attention_size{};
  bool use_linear_projection = false;
  int64_t transformer_layers_per_block = 1;
};

struct UNetMidBlock2DCrossAttn {
  ResnetBlock2D resnet;
  std::vector<std::pair<SpatialTransformer, ResnetBlock2D>> attn_resnets{};
  TraceSpan span{"xa-mid2d"};
  UNetMidBlock2DCrossAttnConfig config;

  static Result<UNetMidBlock2DCrossAttn> load(const VarBuilder& vb, int64_t channels,
                                              std::optional<int64_t> temb_channels, bool use_flash_attn,
                                              const UNetMidBlock2DCrossAttnConfig& config);
  Tensor forward(const Tensor& x, const std::optional<Tensor>& temb,
                 const std::optional<Tensor>& encoder_hidden_states) const;
};

// The group count a middle block uses when none is configured.
int64_t default_mid_block_groups(int64_t channels);

}  // namespace kivo_core::models::stable_diffusion

// UNet2DConditionModel: the denoising network of the SDXL pipeline.
//
// Given latents [B, C, H, W], one timestep and the prompt's encoder hidden
// states [B, T, cross_attention_dim] it returns a tensor of the latents'
// shape. Weights are looked up in the diffusers layout ("conv_in",
// "time_embedding.linear_1", "down_blocks.1.attentions.0...", "mid_block",
// "up_blocks", "conv_norm_out", "conv_out"); tensors that no name covers are
// ignored. With `addition_embedding` configured the network also takes SDXL's
// added conditioning (pooled text embedding and the six size/crop numbers)
// through "add_embedding.linear_1/2"; without it the time embedding is the
// timestep's alone.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/models/stable_diffusion/embeddings.h"
#include "core/models/stable_diffusion/layers.h"
#include "core/models/stable_diffusion/trace_span.h"
#include "core/models/stable_diffusion/unet_2d_blocks.h"

namespace kivo_core::models::stable_diffusion {

// One resolution level, highest resolution first.
struct BlockConfig {
  int64_t out_channels = 0;
  std::optional<int64_t> transformer_depth{};  // absent: no attention at this level
  int64_t num_heads = 1;                       // head width = out_channels / num_heads
};

// SDXL's "text_time" added conditioning: the pooled text embedding joined to
// the sinusoidal features of the time ids, projected to the time-embedding
// width and added to the timestep's embedding.
struct AdditionEmbeddingConfig {
  int64_t addition_time_embed_dim = 256;
  // Pooled text width + time ids × addition_time_embed_dim (1280 + 6 × 256).
  int64_t projection_class_embeddings_input_dim = 2816;
};

struct UNet2DConditionModelConfig {
  std::vector<BlockConfig> blocks{};
  int64_t layers_per_block = 2;
  bool center_input_sample = false;
  bool flip_sin_to_cos = true;
  double freq_shift = 0.0;
  int64_t downsample_padding = 1;
  double mid_block_scale_factor = 1.0;
  int64_t norm_num_groups = 32;
  double norm_eps = 1e-5;
  int64_t cross_attention_dim = 0;
  std::optional<int64_t> sliced_attention_size{};
  bool use_linear_projection = false;
  std::optional<AdditionEmbeddingConfig> addition_embedding{};
};

// The SDXL UNet: levels (320, none, 5), (640, 2, 10), (1280, 10, 20), two
// layers per block, cross-attention width 2048, linear projections. The
// added conditioning is left to the caller (`sdxl_addition_embedding`).
UNet2DConditionModelConfig sdxl_unet_config(std::optional<int64_t> sliced_attention_size = std::nullopt);
// SDXL base's added conditioning: 256-wide time-id features, 2816 inputs.
AdditionEmbeddingConfig sdxl_addition_embedding();

// The added conditioning of one forward pass.
struct AddedConditions {
  Tensor text_embeds;  // [B, pooled width]
  Tensor time_ids;     // [B, n]: SDXL's (original h, w, crop top, left, target h, w)
};

// SDXL's time ids for a batch: [batch, 6] float32.
Tensor sdxl_time_ids(int64_t batch, int64_t original_height, int64_t original_width, int64_t crop_top,
                     int64_t crop_left, int64_t target_height, int64_t target_width);

using UNetDownBlock = std::variant<DownBlock2D, CrossAttnDownBlock2D>;
using UNetUpBlock = std::variant<UpBlock2D, CrossAttnUpBlock2D>;

class UNet2DConditionModel {
 public:
  // vb at the file's root, in the working element type. The first failing
  // lookup ends construction with the builder's error (naming the tensor); a
  // configuration outside the limits (no level, zero heads, a width the heads
  // do not divide) is refused.
  static Result<UNet2DConditionModel> load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                           bool use_flash_attn, const UNet2DConditionModelConfig& config);

  // latents [B, in, H, W]; encoder hidden states
  // [B, T, cross_attention_dim]; added conditions when the model has the
  // added embedding (then required; a model without it ignores them).
  // Returns [B, out, H, W] in the latents' element type; the network
  // computes in its weights' type (float32 latents of a bfloat16 model are
  // converted in and out). A shape that does not fit gives the tensor
  // library's error. Runs in inference mode.
  Result<Tensor> forward(const Tensor& latents, double timestep, const Tensor& encoder_hidden_states,
                         const std::optional<AddedConditions>& added = std::nullopt) const;
  // The same with residuals added to the skip tensors (one per skip tensor,
  // same shapes) and to the middle block's output.
  Result<Tensor> forward_with_additional_residuals(const Tensor& latents, double timestep,
                                                   const Tensor& encoder_hidden_states,
                                                   const std::optional<std::vector<Tensor>>& down_residuals,
                                                   const std::optional<Tensor>& mid_residual,
                                                   const std::optional<AddedConditions>& added = std::nullopt) const;

  // The time embedding [B, time_embed_dim] for one timestep (plus the added
  // conditioning when the model has it), in the working type.
  Result<Tensor> time_embedding_of(int64_t batch, double timestep, const std::optional<AddedConditions>& added,
                                   kivo::tensor::DType dtype) const;

  const UNet2DConditionModelConfig& config() const { return config_; }
  // Skip tensors the down path records: 1 + n·layers_per_block + (n − 1).
  size_t skip_count() const;

  Conv2d conv_in;
  Timesteps time_proj;
  TimestepEmbedding time_embedding;
  std::optional<Timesteps> add_time_proj{};
  std::optional<TimestepEmbedding> add_embedding{};
  std::vector<UNetDownBlock> down_blocks{};
  std::optional<UNetMidBlock2DCrossAttn> mid_block{};
  std::vector<UNetUpBlock> up_blocks{};
  GroupNorm conv_norm_out;
  Conv2d conv_out;

 private:
  Tensor run(const Tensor& latents, double timestep, const Tensor& encoder_hidden_states,
             const std::optional<std::vector<Tensor>>& down_residuals, const std::optional<Tensor>& mid_residual,
             const std::optional<AddedConditions>& added) const;
  Tensor embed_time(int64_t batch, double timestep, const std::optional<AddedConditions>& added,
                    at::ScalarType type) const;

  TraceSpan span_{"unet2d"};
  UNet2DConditionModelConfig config_;
};

}  // namespace kivo_core::models::stable_diffusion

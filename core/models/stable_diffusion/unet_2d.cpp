#include "core/models/stable_diffusion/unet_2d.h"

#include <string>
#include <utility>

namespace kivo_core::models::stable_diffusion {

namespace {

kivo::Error config_error(const std::string& what) { return kivo::Error{"UNet configuration: " + what}; }

// Heads must divide the width of every level that attends, and of the last
// level (the middle block attends there).
kivo::Status check_config(const UNet2DConditionModelConfig& config) {
  if (config.blocks.empty()) return config_error("at least one level is needed");
  if (config.layers_per_block < 1) return config_error("layers_per_block must be at least 1");
  for (size_t i = 0; i < config.blocks.size(); ++i) {
    const auto& level = config.blocks[i];
    if (level.out_channels < 1) return config_error("level " + std::to_string(i) + " has no channels");
    const bool attends = level.transformer_depth.has_value() || i + 1 == config.blocks.size();
    if (!attends) continue;
    if (level.num_heads < 1) return config_error("level " + std::to_string(i) + " needs at least one head");
    if (level.out_channels % level.num_heads != 0) {
      return config_error("level " + std::to_string(i) + ": " + std::to_string(level.out_channels) +
                          " channels do not split into " + std::to_string(level.num_heads) + " heads");
    }
  }
  return kivo::Status::success();
}

bool same_shape(const Tensor& a, const Tensor& b) { return a.sizes() == b.sizes(); }

// A sum in the element type and memory layout of the network's own tensor,
// whatever the caller's residual has, so later layers see one of each.
Tensor in_layout_of(const Tensor& value, const Tensor& like) {
  return value.to(like.scalar_type()).contiguous(like.suggest_memory_format());
}

}  // namespace

UNet2DConditionModelConfig sdxl_unet_config(std::optional<int64_t> sliced_attention_size) {
  UNet2DConditionModelConfig config;
  config.blocks = {{.out_channels = 320, .transformer_depth = std::nullopt, .num_heads = 5},
                   {.out_channels = 640, .transformer_depth = 2, .num_heads = 10},
                   {.out_channels = 1280, .transformer_depth = 10, .num_heads = 20}};
  config.layers_per_block = 2;
  config.center_input_sample = false;
  config.flip_sin_to_cos = true;
  config.freq_shift = 0.0;
  config.downsample_padding = 1;
  config.mid_block_scale_factor = 1.0;
  config.norm_num_groups = 32;
  config.norm_eps = 1e-5;
  config.cross_attention_dim = 2048;
  config.sliced_attention_size = sliced_attention_size;
  config.use_linear_projection = true;
  return config;
}

AdditionEmbeddingConfig sdxl_addition_embedding() {
  return {.addition_time_embed_dim = 256, .projection_class_embeddings_input_dim = 2816};
}

Tensor sdxl_time_ids(int64_t batch, int64_t original_height, int64_t original_width, int64_t crop_top,
                     int64_t crop_left, int64_t target_height, int64_t target_width) {
  const std::vector<float> values{static_cast<float>(original_height), static_cast<float>(original_width),
                                  static_cast<float>(crop_top),        static_cast<float>(crop_left),
                                  static_cast<float>(target_height),   static_cast<float>(target_width)};
  return at::tensor(values, at::TensorOptions().dtype(at::kFloat)).unsqueeze(0).repeat({batch, 1});
}

// --- construction -------------------------------------------------------------------

Result<UNet2DConditionModel> UNet2DConditionModel::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                                        bool use_flash_attn, const UNet2DConditionModelConfig& config) {
  if (auto status = check_config(config); !status) return kivo::Error{status.error()};
  const auto& levels = config.blocks;
  const auto n = static_cast<int64_t>(levels.size());
  const int64_t b = levels.front().out_channels;
  const int64_t bl = levels.back().out_channels;
  const int64_t time_embed_dim = 4 * b;

  UNet2DConditionModel model;
  model.config_ = config;

  auto conv_in = Conv2d::load(vb.pp("conv_in"), in_channels, b, 3, {.stride = 1, .padding = 1});
  if (!conv_in) return kivo::Error{conv_in.error()};
  model.conv_in = std::move(*conv_in);

  model.time_proj =
      Timesteps{.num_channels = b, .flip_sin_to_cos = config.flip_sin_to_cos, .freq_shift = config.freq_shift};
  auto time_embedding = TimestepEmbedding::load(vb.pp("time_embedding"), b, time_embed_dim);
  if (!time_embedding) return kivo::Error{time_embedding.error()};
  model.time_embedding = std::move(*time_embedding);

  if (config.addition_embedding) {
    const auto& added = *config.addition_embedding;
    model.add_time_proj = Timesteps{.num_channels = added.addition_time_embed_dim,
                                    .flip_sin_to_cos = config.flip_sin_to_cos,
                                    .freq_shift = config.freq_shift};
    auto add_embedding =
        TimestepEmbedding::load(vb.pp("add_embedding"), added.projection_class_embeddings_input_dim, time_embed_dim);
    if (!add_embedding) return kivo::Error{add_embedding.error()};
    model.add_embedding = std::move(*add_embedding);
  }

  const VarBuilder down_vb = vb.pp("down_blocks");
  for (int64_t i = 0; i < n; ++i) {
    const auto& level = levels[static_cast<size_t>(i)];
    const int64_t in = i > 0 ? levels[static_cast<size_t>(i - 1)].out_channels : b;
    const DownBlock2DConfig block_config{.num_layers = config.layers_per_block,
                                         .resnet_eps = config.norm_eps,
                                         .resnet_groups = config.norm_num_groups,
                                         .output_scale_factor = 1.0,
                                         .add_downsample = i < n - 1,
                                         .downsample_padding = config.downsample_padding};
    if (level.transformer_depth) {
      const CrossAttnDownBlock2DConfig attn_config{.downblock = block_config,
                                                   .num_heads = level.num_heads,
                                                   .cross_attention_dim = config.cross_attention_dim,
                                                   .sliced_attention_size = config.sliced_attention_size,
                                                   .use_linear_projection = config.use_linear_projection,
                                                   .transformer_layers_per_block = *level.transformer_depth};
      auto block = CrossAttnDownBlock2D::load(down_vb.pp(i), in, level.out_channels, time_embed_dim, use_flash_attn,
                                              attn_config);
      if (!block) return kivo::Error{block.error()};
      model.down_blocks.emplace_back(std::move(*block));
    } else {
      auto block = DownBlock2D::load(down_vb.pp(i), in, level.out_channels, time_embed_dim, block_config);
      if (!block) return kivo::Error{block.error()};
      model.down_blocks.emplace_back(std::move(*block));
    }
  }

  const UNetMidBlock2DCrossAttnConfig mid_config{
      .num_layers = 1,
      .resnet_eps = config.norm_eps,
      .resnet_groups = config.norm_num_groups,
      .num_heads = levels.back().num_heads,
      .output_scale_factor = config.mid_block_scale_factor,
      .cross_attention_dim = config.cross_attention_dim,
      .sliced_attention_size = std::nullopt,
      .use_linear_projection = config.use_linear_projection,
      .transformer_layers_per_block = levels.back().transformer_depth.value_or(1)};
  auto mid_block = UNetMidBlock2DCrossAttn::load(vb.pp("mid_block"), bl, time_embed_dim, use_flash_attn, mid_config);
  if (!mid_block) return kivo::Error{mid_block.error()};
  model.mid_block = std::move(*mid_block);

  const VarBuilder up_vb = vb.pp("up_blocks");
  for (int64_t i = 0; i < n; ++i) {
    const auto& level = levels[static_cast<size_t>(n - 1 - i)];
    const int64_t prev_out = i == 0 ? bl : levels[static_cast<size_t>(n - i)].out_channels;
    const int64_t skip_in =
        i == n - 1 ? levels.front().out_channels : levels[static_cast<size_t>(n - i - 2)].out_channels;
    const UpBlock2DConfig block_config{.num_layers = config.layers_per_block + 1,
                                       .resnet_eps = config.norm_eps,
                                       .resnet_groups = config.norm_num_groups,
                                       .output_scale_factor = 1.0,
                                       .add_upsample = i < n - 1};
    if (level.transformer_depth) {
      const CrossAttnUpBlock2DConfig attn_config{.upblock = block_config,
                                                 .num_heads = level.num_heads,
                                                 .cross_attention_dim = config.cross_attention_dim,
                                                 .sliced_attention_size = config.sliced_attention_size,
                                                 .use_linear_projection = config.use_linear_projection,
                                                 .transformer_layers_per_block = *level.transformer_depth};
      auto block = CrossAttnUpBlock2D::load(up_vb.pp(i), skip_in, prev_out, level.out_channels, time_embed_dim,
                                            use_flash_attn, attn_config);
      if (!block) return kivo::Error{block.error()};
      model.up_blocks.emplace_back(std::move(*block));
    } else {
      auto block = UpBlock2D::load(up_vb.pp(i), skip_in, prev_out, level.out_channels, time_embed_dim, block_config);
      if (!block) return kivo::Error{block.error()};
      model.up_blocks.emplace_back(std::move(*block));
    }
  }

  auto conv_norm_out = GroupNorm::load(vb.pp("conv_norm_out"), config.norm_num_groups, b, config.norm_eps);
  if (!conv_norm_out) return kivo::Error{conv_norm_out.error()};
  model.conv_norm_out = std::move(*conv_norm_out);
  auto conv_out = Conv2d::load(vb.pp("conv_out"), b, out_channels, 3, {.stride = 1, .padding = 1});
  if (!conv_out) return kivo::Error{conv_out.error()};
  model.conv_out = std::move(*conv_out);
  return model;
}

size_t UNet2DConditionModel::skip_count() const {
  const auto n = config_.blocks.size();
  return 1 + n * static_cast<size_t>(config_.layers_per_block) + (n - 1);
}

// --- forward ------------------------------------------------------------------------

Result<Tensor> UNet2DConditionModel::time_embedding_of(int64_t batch, double timestep,
                                                       const std::optional<AddedConditions>& added,
                                                       kivo::tensor::DType dtype) const {
  return kivo::tensor::guarded([&] {
    kivo::tensor::InferenceGuard inference;
    return embed_time(batch, timestep, added, kivo::tensor::to_scalar_type(dtype));
  });
}

Tensor UNet2DConditionModel::embed_time(int64_t batch, double timestep, const std::optional<AddedConditions>& added,
                                        at::ScalarType type) const {
  // The timestep stays float32 until its features exist (999 has no
  // bfloat16 value, and the angles need float32).
  const Tensor t = at::full({batch}, timestep, at::TensorOptions().dtype(at::kFloat));
  Tensor emb = time_embedding.forward(time_proj.forward(t).to(type));
  if (add_embedding) {
    TORCH_CHECK(added.has_value(), "this UNet needs the added conditioning (text_embeds, time_ids)");
    TORCH_CHECK(added->text_embeds.dim() == 2 && added->text_embeds.size(0) == batch, "text_embeds must be [", batch,
                ", width], got ", added->text_embeds.sizes());
    TORCH_CHECK(added->time_ids.dim() == 2 && added->time_ids.size(0) == batch, "time_ids must be [", batch,
                ", n], got ", added->time_ids.sizes());
    const Tensor time_embeds =
        add_time_proj->forward(added->time_ids.flatten().to(at::kFloat)).reshape({batch, -1}).to(type);
    const Tensor add_embeds = at::cat({added->text_embeds.to(type), time_embeds}, -1);
    emb = emb + add_embedding->forward(add_embeds);
  }
  return emb;
}

Tensor UNet2DConditionModel::run(const Tensor& latents, double timestep, const Tensor& encoder_hidden_states,
                                 const std::optional<std::vector<Tensor>>& down_residuals,
                                 const std::optional<Tensor>& mid_residual,
                                 const std::optional<AddedConditions>& added) const {
  TORCH_CHECK(latents.dim() == 4, "UNet latents must be [B, C, H, W], got ", latents.sizes());
  const int64_t batch = latents.size(0), height = latents.size(2), width = latents.size(3);
  const auto n = down_blocks.size();
  const int64_t f = int64_t{1} << (n - 1);
  const bool explicit_sizes = height % f != 0 || width % f != 0;

  // The weights' element type is the working type: latents and hidden
  // states of another type (float32 latents of a bfloat16 model) are
  // converted in and the output converted back.
  const auto type = conv_in.scalar_type();
  const Tensor context = encoder_hidden_states.to(type);
  const Tensor x0 = (config_.center_input_sample ? latents * 2.0 - 1.0 : latents).to(type);
  const Tensor emb = embed_time(batch, timestep, added, type);

  // Channels-last activations: the oneDNN convolutions run on them without
  // reordering, and the spatial transformers' token views need no copy.
  Tensor x = conv_in.forward(x0.contiguous(at::MemoryFormat::ChannelsLast));
  std::vector<Tensor> skips{x};
  for (const auto& block : down_blocks) {
    DownBlockOutput out = std::visit(
        [&](const auto& b) -> DownBlockOutput {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, CrossAttnDownBlock2D>) {
            return b.forward(x, emb, context);
          } else {
            return b.forward(x, emb);
          }
        },
        block);
    x = std::move(out.output);
    for (auto& skip : out.skips) skips.push_back(std::move(skip));
  }

  if (down_residuals) {
    TORCH_CHECK(down_residuals->size() == skips.size(), "expected ", skips.size(), " down residuals, got ",
                down_residuals->size());
    std::vector<Tensor> summed;
    summed.reserve(skips.size());
    for (size_t i = 0; i < skips.size(); ++i) {
      TORCH_CHECK(same_shape(skips[i], (*down_residuals)[i]), "down residual ", i, " has shape ",
                  (*down_residuals)[i].sizes(), ", its skip tensor ", skips[i].sizes());
      summed.push_back(in_layout_of(skips[i] + (*down_residuals)[i], skips[i]));
    }
    skips = std::move(summed);
  }

  x = mid_block->forward(x, emb, context);
  if (mid_residual) {
    TORCH_CHECK(same_shape(x, *mid_residual), "middle residual has shape ", mid_residual->sizes(),
                ", the middle block's output ", x.sizes());
    x = in_layout_of(*mid_residual + x, x);
  }

  std::optional<UpsampleSize> upsample_size;
  for (size_t i = 0; i < up_blocks.size(); ++i) {
    const auto& block = up_blocks[i];
    const size_t r = std::visit(
        [](const auto& b) {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, CrossAttnUpBlock2D>) {
            return b.upblock.resnets.size();
          } else {
            return b.resnets.size();
          }
        },
        block);
    TORCH_CHECK(skips.size() >= r, "up block ", i, " needs ", r, " skip tensors, ", skips.size(), " are left");
    std::vector<Tensor> block_skips(std::make_move_iterator(skips.end() - static_cast<std::ptrdiff_t>(r)),
                                    std::make_move_iterator(skips.end()));
    skips.resize(skips.size() - r);
    if (i + 1 < up_blocks.size() && explicit_sizes && !skips.empty()) {
      upsample_size = UpsampleSize{.height = skips.back().size(2), .width = skips.back().size(3)};
    }
    x = std::visit(
        [&](const auto& b) -> Tensor {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, CrossAttnUpBlock2D>) {
            return b.forward(x, block_skips, emb, upsample_size, context);
          } else {
            return b.forward(x, block_skips, emb, upsample_size);
          }
        },
        block);
  }

  return conv_out.forward(conv_norm_out.forward(x, /*silu=*/true)).to(latents.scalar_type()).contiguous();
}

Result<Tensor> UNet2DConditionModel::forward(const Tensor& latents, double timestep,
                                             const Tensor& encoder_hidden_states,
                                             const std::optional<AddedConditions>& added) const {
  [[maybe_unused]] auto entered = span_.enter();
  return kivo::tensor::guarded([&] {
    kivo::tensor::InferenceGuard inference;
    return run(latents, timestep, encoder_hidden_states, std::nullopt, std::nullopt, added);
  });
}

Result<Tensor> UNet2DConditionModel::forward_with_additional_residuals(
    const Tensor& latents, double timestep, const Tensor& encoder_hidden_states,
    const std::optional<std::vector<Tensor>>& down_residuals, const std::optional<Tensor>& mid_residual,
    const std::optional<AddedConditions>& added) const {
  return kivo::tensor::guarded([&] {
    kivo::tensor::InferenceGuard inference;
    return run(latents, timestep, encoder_hidden_states, down_residuals, mid_residual, added);
  });
}

}  // namespace kivo_core::models::stable_diffusion

#include "core/models/stable_diffusion/unet_2d_blocks.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kivo_core::models::stable_diffusion {

namespace {

kivo::Error block_error(const VarBuilder& vb, const std::string& what) {
  return kivo::Error{"block " + vb.prefix() + ": " + what};
}

Result<std::vector<SpatialTransformer>> load_transformers(const VarBuilder& vb, int64_t count, int64_t channels,
                                                          int64_t num_heads, bool use_flash_attn,
                                                          const SpatialTransformerConfig& config) {
  if (count > 0 && num_heads < 1) return block_error(vb, "needs at least one attention head");
  std::vector<SpatialTransformer> attentions;
  attentions.reserve(static_cast<size_t>(count));
  const VarBuilder attentions_vb = vb.pp("attentions");
  for (int64_t i = 0; i < count; ++i) {
    auto transformer = SpatialTransformer::load(attentions_vb.pp(i), channels, num_heads, channels / num_heads,
                                                use_flash_attn, config);
    if (!transformer) return kivo::Error{transformer.error()};
    attentions.push_back(std::move(*transformer));
  }
  return attentions;
}

// x joined to one skip tensor along the channels, dense in x's layout for the convolutions.
Tensor join_skip(const Tensor& x, const Tensor& skip) {
  return at::cat({x, skip}, 1).contiguous(x.suggest_memory_format());
}

}  // namespace

int64_t default_mid_block_groups(int64_t channels) { return std::min<int64_t>(channels / 4, 32); }

// --- resamplers -------------------------------------------------------------------

Result<Downsample2D> Downsample2D::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                        int64_t padding) {
  auto conv = Conv2d::load(vb.pp("conv"), in_channels, out_channels, 3, {.stride = 2, .padding = padding});
  if (!conv) return kivo::Error{conv.error()};
  return Downsample2D{.conv = std::move(*conv), .padding = padding};
}

Tensor Downsample2D::forward(const Tensor& x) const {
  [[maybe_unused]] auto entered = span.enter();
  if (padding == 0) return conv.forward(at::constant_pad_nd(x, {0, 1, 0, 1}));
  return conv.forward(x);
}

Result<Upsample2D> Upsample2D::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels) {
  auto conv = Conv2d::load(vb.pp("conv"), in_channels, out_channels, 3, {.stride = 1, .padding = 1});
  if (!conv) return kivo::Error{conv.error()};
  return Upsample2D{.conv = std::move(*conv)};
}

Tensor Upsample2D::forward(const Tensor& x, const std::optional<UpsampleSize>& size) const {
  [[maybe_unused]] auto entered = span.enter();
  TORCH_CHECK(x.dim() == 4, "upsampler expects [B, C, H, W], got ", x.sizes());
  const int64_t height = size ? size->height : 2 * x.size(2);
  const int64_t width = size ? size->width : 2 * x.size(3);
  return conv.forward(at::upsample_nearest2d(x, {height, width}));
}

// --- down blocks ------------------------------------------------------------------

Result<DownBlock2D> DownBlock2D::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                      std::optional<int64_t> temb_channels, const DownBlock2DConfig& config) {
  DownBlock2D block;
  block.config = config;
  const ResnetBlock2DConfig resnet_config{.out_channels = out_channels,
                                          .temb_channels = temb_channels,
                                          .groups = config.resnet_groups,
                                          .groups_out = std::nullopt,
                                          .eps = config.resnet_eps,
                                          .use_in_shortcut = std::nullopt,
                                          .output_scale_factor = config.output_scale_factor};
  const VarBuilder resnets_vb = vb.pp("resnets");
  for (int64_t i = 0; i < config.num_layers; ++i) {
    auto resnet = ResnetBlock2D::load(resnets_vb.pp(i), i == 0 ? in_channels : out_channels, resnet_config);
    if (!resnet) return kivo::Error{resnet.error()};
    block.resnets.push_back(std::move(*resnet));
  }
  if (config.add_downsample) {
    auto downsampler =
        Downsample2D::load(vb.pp("downsamplers").pp(0), out_channels, out_channels, config.downsample_padding);
    if (!downsampler) return kivo::Error{downsampler.error()};
    block.downsampler = std::move(*downsampler);
  }
  return block;
}

DownBlockOutput DownBlock2D::forward(const Tensor& x_in, const std::optional<Tensor>& temb) const {
  [[maybe_unused]] auto entered = span.enter();
  DownBlockOutput result;
  Tensor x = x_in;
  for (const auto& resnet : resnets) {
    x = resnet.forward(x, temb);
    result.skips.push_back(x);
  }
  if (downsampler) {
    x = downsampler->forward(x);
    result.skips.push_back(x);
  }
  result.output = std::move(x);
  return result;
}

Result<CrossAttnDownBlock2D> CrossAttnDownBlock2D::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                                        std::optional<int64_t> temb_channels, bool use_flash_attn,
                                                        const CrossAttnDownBlock2DConfig& config) {
  auto downblock = DownBlock2D::load(vb, in_channels, out_channels, temb_channels, config.downblock);
  if (!downblock) return kivo::Error{downblock.error()};
  const SpatialTransformerConfig transformer_config{.depth = config.transformer_layers_per_block,
                                                    .num_groups = config.downblock.resnet_groups,
                                                    .context_dim = config.cross_attention_dim,
                                                    .sliced_attention_size = config.sliced_attention_size,
                                                    .use_linear_projection = config.use_linear_projection};
  auto attentions = load_transformers(vb, config.downblock.num_layers, out_channels, config.num_heads, use_flash_attn,
                                      transformer_config);
  if (!attentions) return kivo::Error{attentions.error()};
  return CrossAttnDownBlock2D{
      .downblock = std::move(*downblock), .attentions = std::move(*attentions), .config = config};
}

DownBlockOutput CrossAttnDownBlock2D::forward(const Tensor& x_in, const std::optional<Tensor>& temb,
                                              const std::optional<Tensor>& encoder_hidden_states) const {
  [[maybe_unused]] auto entered = span.enter();
  DownBlockOutput result;
  Tensor x = x_in;
  for (size_t i = 0; i < downblock.resnets.size(); ++i) {
    x = downblock.resnets[i].forward(x, temb);
    x = attentions[i].forward(x, encoder_hidden_states);
    result.skips.push_back(x);
  }
  if (downblock.downsampler) {
    x = downblock.downsampler->forward(x);
    result.skips.push_back(x);
  }
  result.output = std::move(x);
  return result;
}

// --- up blocks ----------------------------------------------------------------------

Result<UpBlock2D> UpBlock2D::load(const VarBuilder& vb, int64_t in_channels, int64_t prev_output_channels,
                                  int64_t out_channels, std::optional<int64_t> temb_channels,
                                  const UpBlock2DConfig& config) {
  UpBlock2D block;
  block.config = config;
  const ResnetBlock2DConfig resnet_config{.out_channels = out_channels,
                                          .temb_channels = temb_channels,
                                          .groups = config.resnet_groups,
                                          .groups_out = std::nullopt,
                                          .eps = config.resnet_eps,
                                          .use_in_shortcut = std::nullopt,
                                          .output_scale_factor = config.output_scale_factor};
  const VarBuilder resnets_vb = vb.pp("resnets");
  for (int64_t i = 0; i < config.num_layers; ++i) {
    const int64_t res_skip_channels = i == config.num_layers - 1 ? in_channels : out_channels;
    const int64_t resnet_in_channels = i == 0 ? prev_output_channels : out_channels;
    auto resnet = ResnetBlock2D::load(resnets_vb.pp(i), resnet_in_channels + res_skip_channels, resnet_config);
    if (!resnet) return kivo::Error{resnet.error()};
    block.resnets.push_back(std::move(*resnet));
  }
  if (config.add_upsample) {
    auto upsampler = Upsample2D::load(vb.pp("upsamplers").pp(0), out_channels, out_channels);
    if (!upsampler) return kivo::Error{upsampler.error()};
    block.upsampler = std::move(*upsampler);
  }
  return block;
}

Tensor UpBlock2D::forward(const Tensor& x_in, const std::vector<Tensor>& skips, const std::optional<Tensor>& temb,
                          const std::optional<UpsampleSize>& upsample_size) const {
  [[maybe_unused]] auto entered = span.enter();
  TORCH_CHECK(skips.size() >= resnets.size(), "up block needs ", resnets.size(), " skip tensors, got ", skips.size());
  Tensor x = x_in;
  for (size_t i = 0; i < resnets.size(); ++i) {
    x = resnets[i].forward(join_skip(x, skips[skips.size() - 1 - i]), temb);
  }
  if (upsampler) x = upsampler->forward(x, upsample_size);
  return x;
}

Result<CrossAttnUpBlock2D> CrossAttnUpBlock2D::load(const VarBuilder& vb, int64_t in_channels,
                                                    int64_t prev_output_channels, int64_t out_channels,
                                                    std::optional<int64_t> temb_channels, bool use_flash_attn,
                                                    const CrossAttnUpBlock2DConfig& config) {
  auto upblock = UpBlock2D::load(vb, in_channels, prev_output_channels, out_channels, temb_channels, config.upblock);
  if (!upblock) return kivo::Error{upblock.error()};
  const SpatialTransformerConfig transformer_config{.depth = config.transformer_layers_per_block,
                                                    .num_groups = config.upblock.resnet_groups,
                                                    .context_dim = config.cross_attention_dim,
                                                    .sliced_attention_size = config.sliced_attention_size,
                                                    .use_linear_projection = config.use_linear_projection};
  auto attentions = load_transformers(vb, config.upblock.num_layers, out_channels, config.num_heads, use_flash_attn,
                                      transformer_config);
  if (!attentions) return kivo::Error{attentions.error()};
  return CrossAttnUpBlock2D{.upblock = std::move(*upblock), .attentions = std::move(*attentions), .config = config};
}

Tensor CrossAttnUpBlock2D::forward(const Tensor& x_in, const std::vector<Tensor>& skips,
                                   const std::optional<Tensor>& temb, const std::optional<UpsampleSize>& upsample_size,
                                   const std::optional<Tensor>& encoder_hidden_states) const {
  [[maybe_unused]] auto entered = span.enter();
  const auto& resnets = upblock.resnets;
  TORCH_CHECK(skips.size() >= resnets.size(), "up block needs ", resnets.size(), " skip tensors, got ", skips.size());
  Tensor x = x_in;
  for (size_t i = 0; i < resnets.size(); ++i) {
    x = resnets[i].forward(join_skip(x, skips[skips.size() - 1 - i]), temb);
    x = attentions[i].forward(x, encoder_hidden_states);
  }
  if (upblock.upsampler) x = upblock.upsampler->forward(x, upsample_size);
  return x;
}

// --- middle block -------------------------------------------------------------------

Result<UNetMidBlock2DCrossAttn> UNetMidBlock2DCrossAttn::load(const VarBuilder& vb, int64_t channels,
                                                              std::optional<int64_t> temb_channels, bool use_flash_attn,
                                                              const UNetMidBlock2DCrossAttnConfig& config) {
  const int64_t groups = config.resnet_groups.value_or(default_mid_block_groups(channels));
  if (config.num_layers > 0 && config.num_heads < 1) return block_error(vb, "needs at least one attention head");
  const ResnetBlock2DConfig resnet_config{.out_channels = std::nullopt,
                                          .temb_channels = temb_channels,
                                          .groups = groups,
                                          .groups_out = std::nullopt,
                                          .eps = config.resnet_eps,
                                          .use_in_shortcut = std::nullopt,
                                          .output_scale_factor = config.output_scale_factor};
  const SpatialTransformerConfig transformer_config{.depth = config.transformer_layers_per_block,
                                                    .num_groups = groups,
                                                    .context_dim = config.cross_attention_dim,
                                                    .sliced_attention_size = config.sliced_attention_size,
                                                    .use_linear_projection = config.use_linear_projection};
  const VarBuilder resnets_vb = vb.pp("resnets");
  const VarBuilder attentions_vb = vb.pp("attentions");
  auto first = ResnetBlock2D::load(resnets_vb.pp(0), channels, resnet_config);
  if (!first) return kivo::Error{first.error()};
  UNetMidBlock2DCrossAttn block{.resnet = std::move(*first), .attn_resnets = {}, .config = config};
  for (int64_t i = 0; i < config.num_layers; ++i) {
    auto attention = SpatialTransformer::load(attentions_vb.pp(i), channels, config.num_heads,
                                              channels / config.num_heads, use_flash_attn, transformer_config);
    if (!attention) return kivo::Error{attention.error()};
    auto resnet = ResnetBlock2D::load(resnets_vb.pp(i + 1), channels, resnet_config);
    if (!resnet) return kivo::Error{resnet.error()};
    block.attn_resnets.emplace_back(std::move(*attention), std::move(*resnet));
  }
  return block;
}

Tensor UNetMidBlock2DCrossAttn::forward(const Tensor& x_in, const std::optional<Tensor>& temb,
                                        const std::optional<Tensor>& encoder_hidden_states) const {
  [[maybe_unused]] auto entered = span.enter();
  Tensor x = resnet.forward(x_in, temb);
  for (const auto& [attention, resnet_after] : attn_resnets) {
    x = resnet_after.forward(attention.forward(x, encoder_hidden_states), temb);
  }
  return x;
}

}  // namespace kivo_core::models::stable_diffusion

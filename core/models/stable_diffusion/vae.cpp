#include "core/models/stable_diffusion/vae.h"

#include <string>
#include <utility>

namespace kivo_core::models::stable_diffusion {

namespace {

using kivo::tensor::DType;
using kivo::tensor::guarded;

kivo::Error block_error(const VarBuilder& vb, const std::string& what) {
  return kivo::Error{"autoencoder block " + vb.prefix() + ": " + what};
}

// Residual blocks "resnets.{i}" without time projection, the first
// in → out, the others out → out.
Result<std::vector<ResnetBlock2D>> load_resnets(const VarBuilder& vb, int64_t count, int64_t in_channels,
                                                int64_t out_channels, const ResnetBlock2DConfig& config) {
  std::vector<ResnetBlock2D> resnets;
  resnets.reserve(static_cast<size_t>(count));
  const VarBuilder list = vb.pp("resnets");
  for (int64_t i = 0; i < count; ++i) {
    auto block = ResnetBlock2D::load(list.pp(i), i == 0 ? in_channels : out_channels, config);
    if (!block) return kivo::Error{block.error()};
    resnets.push_back(std::move(*block));
  }
  return resnets;
}

// Convolutions run faster on channels-last tensors here (oneDNN skips its
// layout reorders: 1.5-3x on the decoder's full-size convolutions), and the
// layout carries through the element-wise operations, norms and resizes
// that follow; results go back to the standard layout. (libtorch 1.13's own
// bf16 group norm is inaccurate on channels-last input; the shared GroupNorm
// normalises reduced types in float32, which a test here guards.)
Tensor channels_last(const Tensor& x) { return x.contiguous(at::MemoryFormat::ChannelsLast); }

// conv_out(silu(norm(x))) in the standard layout. At full image size each
// activation is hundreds of MiB: x goes as soon as it is normalised, and
// silu runs in place.
Tensor output_head(const GroupNorm& norm, const Conv2d& conv, Tensor x) {
  Tensor h = norm.forward(x, /*silu=*/true);
  x.reset();
  return conv.forward(h).contiguous();
}

}  // namespace

// --- doubling convolution -----------------------------------------------------------------

DoublingConv2d DoublingConv2d::from(const Conv2d& conv) {
  const Tensor weight = conv.plain_weight();
  TORCH_CHECK(weight.dim() == 4 && weight.size(2) == 3 && weight.size(3) == 3 && conv.stride == 1 && conv.padding == 1,
              "doubling convolution needs a 3x3 kernel of stride 1 and padding 1");
  // Output row 2i lies between input rows i−1 (tap 0) and i (taps 1, 2);
  // row 2i+1 between rows i (taps 0, 1) and i+1 (tap 2). The same for
  // columns. Sums of taps, not products: a matrix product here would wake
  // the BLAS library's threads, which then spin beside the compute pool.
  const auto fold = [](const Tensor& w, int64_t axis, bool odd) {
    const Tensor a = w.select(axis, 0), b = w.select(axis, 1), c = w.select(axis, 2);
    return odd ? at::stack({a + b, c}, axis) : at::stack({a, b + c}, axis);
  };
  const Tensor w = weight.to(at::kFloat);
  std::vector<Tensor> parities;
  for (const bool odd_row : {false, true}) {
    const Tensor rows = fold(w, 2, odd_row);
    for (const bool odd_column : {false, true}) parities.push_back(fold(rows, 3, odd_column));
  }
  const auto bias = conv.plain_bias();
  DoublingConv2d doubling;
  doubling.conv = Conv2d::from_tensors(at::cat(parities, 0).to(weight.scalar_type()).contiguous(),
                                       bias ? std::optional<Tensor>(bias->repeat({4})) : std::nullopt, 1, 1);
  return doubling;
}

Tensor DoublingConv2d::forward(const Tensor& x) const {
  TORCH_CHECK(x.dim() == 4, "doubling convolution expects [B, C, H, W], got ", x.sizes());
  const int64_t batch = x.size(0), height = x.size(2), width = x.size(3);
  const int64_t out = conv.out_channels() / 4;
  // Grid point (p, q) covers input rows p−1, p and columns q−1, q.
  const Tensor grid = conv.forward(x.contiguous(at::MemoryFormat::ChannelsLast))
                          .contiguous(at::MemoryFormat::ChannelsLast)
                          .permute({0, 2, 3, 1})
                          .view({batch, height + 1, width + 1, 4, out});
  Tensor y = at::empty({batch, out, 2 * height, 2 * width}, x.options().memory_format(at::MemoryFormat::ChannelsLast));
  const Tensor pixels = y.permute({0, 2, 3, 1}).view({batch, height, 2, width, 2, out});
  for (int64_t row = 0; row < 2; ++row) {
    for (int64_t column = 0; column < 2; ++column) {
      pixels.select(2, row).select(3, column).copy_(
          grid.slice(1, row, row + height).slice(2, column, column + width).select(3, 2 * row + column));
    }
  }
  return y;
}

// --- blocks ---------------------------------------------------------------------------

Result<DownEncoderBlock2D> DownEncoderBlock2D::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                                    const DownEncoderBlock2DConfig& config) {
  const ResnetBlock2DConfig resnet_config{.out_channels = out_channels,
                                          .groups = config.resnet_groups,
                                          .eps = config.resnet_eps,
                                          .output_scale_factor = config.output_scale_factor};
  auto resnets = load_resnets(vb, config.num_layers, in_channels, out_channels, resnet_config);
  if (!resnets) return kivo::Error{resnets.error()};
  DownEncoderBlock2D block;
  block.resnets = std::move(*resnets);
  block.config = config;
  if (config.add_downsample) {
    auto down = Downsample2D::load(vb.pp("downsamplers").pp(0), out_channels, out_channels, config.downsample_padding);
    if (!down) return kivo::Error{down.error()};
    block.downsampler = std::move(*down);
  }
  return block;
}

Tensor DownEncoderBlock2D::forward(Tensor x) const {
  [[maybe_unused]] auto entered = span.enter();
  for (const auto& resnet : resnets) x = resnet.forward(x);
  if (downsampler) x = downsampler->forward(x);
  return x;
}

Result<UpDecoderBlock2D> UpDecoderBlock2D::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                                const UpDecoderBlock2DConfig& config) {
  const ResnetBlock2DConfig resnet_config{.out_channels = out_channels,
                                          .groups = config.resnet_groups,
                                          .eps = config.resnet_eps,
                                          .output_scale_factor = config.output_scale_factor};
  auto resnets = load_resnets(vb, config.num_layers, in_channels, out_channels, resnet_config);
  if (!resnets) return kivo::Error{resnets.error()};
  UpDecoderBlock2D block;
  block.resnets = std::move(*resnets);
  block.config = config;
  if (config.add_upsample) {
    auto up = Upsample2D::load(vb.pp("upsamplers").pp(0), out_channels, out_channels);
    if (!up) return kivo::Error{up.error()};
    auto doubling = guarded([&] { return DoublingConv2d::from(up->conv); });
    if (!doubling) return block_error(vb, doubling.error());
    block.doubling = std::move(*doubling);
    block.upsampler = std::move(*up);
  }
  return block;
}

Tensor UpDecoderBlock2D::forward(Tensor x) const {
  [[maybe_unused]] auto entered = span.enter();
  for (const auto& resnet : resnets) x = resnet.forward(x);
  if (doubling) return doubling->forward(x);
  if (upsampler) x = upsampler->forward(x);
  return x;
}

Result<UNetMidBlock2D> UNetMidBlock2D::load(const VarBuilder& vb, int64_t channels,
                                            std::optional<int64_t> temb_channels, const UNetMidBlock2DConfig& config) {
  const int64_t groups = config.resnet_groups.value_or(default_mid_block_groups(channels));
  if (groups < 1) return block_error(vb, "no group count for " + std::to_string(channels) + " channels");
  const ResnetBlock2DConfig resnet_config{.temb_channels = temb_channels,
                                          .groups = groups,
                                          .eps = config.resnet_eps,
                                          .output_scale_factor = config.output_scale_factor};
  const AttentionBlockConfig attention_config{.head_channels = config.head_channels,
                                              .num_groups = groups,
                                              .rescale_output_factor = config.output_scale_factor,
                                              .eps = config.resnet_eps};
  const VarBuilder resnets_vb = vb.pp("resnets");
  const VarBuilder attentions_vb = vb.pp("attentions");
  auto first = ResnetBlock2D::load(resnets_vb.pp(0), channels, resnet_config);
  if (!first) return kivo::Error{first.error()};
  UNetMidBlock2D block;
  block.resnet = std::move(*first);
  block.config = config;
  for (int64_t i = 0; i < config.num_layers; ++i) {
    auto attention = AttentionBlock::load(attentions_vb.pp(i), channels, attention_config);
    if (!attention) return kivo::Error{attention.error()};
    auto resnet = ResnetBlock2D::load(resnets_vb.pp(i + 1), channels, resnet_config);
    if (!resnet) return kivo::Error{resnet.error()};
    block.attn_resnets.emplace_back(std::move(*attention), std::move(*resnet));
  }
  return block;
}

Tensor UNetMidBlock2D::forward(const Tensor& x, const std::optional<Tensor>& temb) const {
  [[maybe_unused]] auto entered = span.enter();
  Tensor h = resnet.forward(x, temb);
  for (const auto& [attention, next] : attn_resnets) h = next.forward(attention.forward(h), temb);
  return h;
}

// --- configuration ------------------------------------------------------------------------

kivo::Status AutoEncoderKLConfig::validate() const {
  auto fail = [](const std::string& what) { return kivo::Status(kivo::Error{"autoencoder configuration: " + what}); };
  if (block_out_channels.empty()) return fail("needs at least one level in block_out_channels");
  if (layers_per_block < 1) return fail("layers_per_block must be at least 1");
  if (latent_channels < 1) return fail("latent_channels must be at least 1");
  if (norm_num_groups < 1) return fail("norm_num_groups must be at least 1");
  for (int64_t channels : block_out_channels) {
    if (channels < 1 || channels % norm_num_groups != 0) {
      return fail(std::to_string(norm_num_groups) + " groups do not divide a level of " + std::to_string(channels) +
                  " channels");
    }
  }
  return kivo::Status::success();
}

int64_t AutoEncoderKLConfig::downscale_factor() const {
  return block_out_channels.empty() ? 1 : int64_t{1} << (block_out_channels.size() - 1);
}

// --- distribution -----------------------------------------------------------------------

Result<DiagonalGaussianDistribution> DiagonalGaussianDistribution::create(const Tensor& parameters) {
  if (!parameters.defined() || parameters.dim() < 2 || parameters.size(1) == 0 || parameters.size(1) % 2 != 0) {
    return kivo::Error{"autoencoder distribution needs an even, non-zero channel count, got " +
                       (parameters.defined() ? kivo::tensor::shape_text(parameters.sizes()) : std::string("none"))};
  }
  return guarded([&] {
    const auto halves = parameters.chunk(2, 1);
    const Tensor& log_variance = halves[1];
    // libtorch has no CPU exp for f16: take it in f32 and round back (a
    // value beyond the f16 range becomes infinity, as f16 arithmetic gives).
    const Tensor std = log_variance.scalar_type() == at::kHalf
                           ? at::exp(log_variance.to(at::kFloat) * 0.5).to(at::kHalf)
                           : at::exp(log_variance * 0.5);
    return DiagonalGaussianDistribution{.mean = halves[0], .std = std};
  });
}

Result<Tensor> DiagonalGaussianDistribution::sample(std::optional<kivo::tensor::Generator> generator) const {
  return guarded([&] {
    kivo::tensor::InferenceGuard inference;
    Tensor noise;
    if (generator) {
      auto dtype = kivo::tensor::dtype_of(mean);
      TORCH_CHECK(dtype.ok(), dtype.ok() ? "" : dtype.error());
      noise = kivo::tensor::randn(mean.sizes().vec(), *dtype, *generator).to(mean.device());
    } else {
      noise = at::randn(mean.sizes(), mean.options());
    }
    return mean + std * noise;
  });
}

// --- encoder and decoder -----------------------------------------------------------------

Result<Encoder> Encoder::load(const VarBuilder& vb, int64_t in_channels, const AutoEncoderKLConfig& config) {
  const auto& c = config.block_out_channels;
  const size_t n = c.size();
  Encoder encoder;
  auto conv_in = Conv2d::load(vb.pp("conv_in"), in_channels, c[0], 3, {.stride = 1, .padding = 1});
  if (!conv_in) return kivo::Error{conv_in.error()};
  encoder.conv_in = std::move(*conv_in);
  const VarBuilder blocks_vb = vb.pp("down_blocks");
  for (size_t i = 0; i < n; ++i) {
    const DownEncoderBlock2DConfig block_config{.num_layers = config.layers_per_block,
                                                .resnet_eps = 1e-6,
                                                .resnet_groups = config.norm_num_groups,
                                                .output_scale_factor = 1.0,
                                                .add_downsample = i + 1 < n,
                                                .downsample_padding = 0};
    auto block =
        DownEncoderBlock2D::load(blocks_vb.pp(static_cast<int64_t>(i)), i > 0 ? c[i - 1] : c[0], c[i], block_config);
    if (!block) return kivo::Error{block.error()};
    encoder.down_blocks.push_back(std::move(*block));
  }
  const UNetMidBlock2DConfig mid_config{.num_layers = 1,
                                        .resnet_eps = 1e-6,
                                        .resnet_groups = config.norm_num_groups,
                                        .head_channels = std::nullopt,
                                        .output_scale_factor = 1.0};
  auto mid = UNetMidBlock2D::load(vb.pp("mid_block"), c[n - 1], std::nullopt, mid_config);
  if (!mid) return kivo::Error{mid.error()};
  encoder.mid_block = std::move(*mid);
  auto norm = GroupNorm::load(vb.pp("conv_norm_out"), config.norm_num_groups, c[n - 1], 1e-6);
  if (!norm) return kivo::Error{norm.error()};
  encoder.conv_norm_out = std::move(*norm);
  // Mean and log-variance: twice the latent channels.
  auto conv_out =
      Conv2d::load(vb.pp("conv_out"), c[n - 1], 2 * config.latent_channels, 3, {.stride = 1, .padding = 1});
  if (!conv_out) return kivo::Error{conv_out.error()};
  encoder.conv_out = std::move(*conv_out);
  return encoder;
}

Tensor Encoder::forward(const Tensor& image) const {
  Tensor x = conv_in.forward(channels_last(image));
  for (const auto& block : down_blocks) x = block.forward(std::move(x));
  x = mid_block.forward(x);
  return output_head(conv_norm_out, conv_out, std::move(x));
}

Result<Decoder> Decoder::load(const VarBuilder& vb, int64_t out_channels, const AutoEncoderKLConfig& config) {
  const auto& c = config.block_out_channels;
  const size_t n = c.size();
  Decoder decoder;
  auto conv_in = Conv2d::load(vb.pp("conv_in"), config.latent_channels, c[n - 1], 3, {.stride = 1, .padding = 1});
  if (!conv_in) return kivo::Error{conv_in.error()};
  decoder.conv_in = std::move(*conv_in);
  const UNetMidBlock2DConfig mid_config{.num_layers = 1,
                                        .resnet_eps = 1e-6,
                                        .resnet_groups = config.norm_num_groups,
                                        .head_channels = std::nullopt,
                                        .output_scale_factor = 1.0};
  auto mid = UNetMidBlock2D::load(vb.pp("mid_block"), c[n - 1], std::nullopt, mid_config);
  if (!mid) return kivo::Error{mid.error()};
  decoder.mid_block = std::move(*mid);
  const VarBuilder blocks_vb = vb.pp("up_blocks");
  // Deepest level first: r[i] = c[n − 1 − i].
  for (size_t i = 0; i < n; ++i) {
    const int64_t out = c[n - 1 - i];
    const int64_t in = i > 0 ? c[n - i] : c[n - 1];
    const UpDecoderBlock2DConfig block_config{.num_layers = config.layers_per_block + 1,
                                              .resnet_eps = 1e-6,
                                              .resnet_groups = config.norm_num_groups,
                                              .output_scale_factor = 1.0,
                                              .add_upsample = i + 1 < n};
    auto block = UpDecoderBlock2D::load(blocks_vb.pp(static_cast<int64_t>(i)), in, out, block_config);
    if (!block) return kivo::Error{block.error()};
    decoder.up_blocks.push_back(std::move(*block));
  }
  auto norm = GroupNorm::load(vb.pp("conv_norm_out"), config.norm_num_groups, c[0], 1e-6);
  if (!norm) return kivo::Error{norm.error()};
  decoder.conv_norm_out = std::move(*norm);
  auto conv_out = Conv2d::load(vb.pp("conv_out"), c[0], out_channels, 3, {.stride = 1, .padding = 1});
  if (!conv_out) return kivo::Error{conv_out.error()};
  decoder.conv_out = std::move(*conv_out);
  return decoder;
}

Tensor Decoder::forward(const Tensor& latents) const {
  Tensor x = conv_in.forward(channels_last(latents));
  x = mid_block.forward(x);
  // The allocator keeps what each level frees for the next one: handing it
  // back to the kernel between levels saved little peak memory and cost
  // more in page faults than the norms themselves.
  for (const auto& block : up_blocks) x = block.forward(std::move(x));
  return output_head(conv_norm_out, conv_out, std::move(x));
}

// --- the autoencoder ----------------------------------------------------------------------

Result<AutoEncoderKL> AutoEncoderKL::load(const VarBuilder& vb, int64_t in_channels, int64_t out_channels,
                                          const AutoEncoderKLConfig& config) {
  if (auto valid = config.validate(); !valid) return kivo::Error{valid.error()};
  if (in_channels < 1 || out_channels < 1) {
    return kivo::Error{"autoencoder needs at least one image channel in and out"};
  }
  auto encoder = Encoder::load(vb.pp("encoder"), in_channels, config);
  if (!encoder) return kivo::Error{encoder.error()};
  auto decoder = Decoder::load(vb.pp("decoder"), out_channels, config);
  if (!decoder) return kivo::Error{decoder.error()};
  AutoEncoderKL model;
  model.encoder = std::move(*encoder);
  model.decoder = std::move(*decoder);
  if (config.use_quant_conv) {
    const int64_t width = 2 * config.latent_channels;
    auto conv = Conv2d::load(vb.pp("quant_conv"), width, width, 1);
    if (!conv) return kivo::Error{conv.error()};
    model.quant_conv = std::move(*conv);
  }
  if (config.use_post_quant_conv) {
    auto conv = Conv2d::load(vb.pp("post_quant_conv"), config.latent_channels, config.latent_channels, 1);
    if (!conv) return kivo::Error{conv.error()};
    model.post_quant_conv = std::move(*conv);
  }
  model.config_ = config;
  model.dtype_ = vb.dtype();
  return model;
}

Result<DiagonalGaussianDistribution> AutoEncoderKL::encode(const Tensor& image) const {
  auto parameters = guarded([&] {
    kivo::tensor::InferenceGuard inference;
    TORCH_CHECK(image.dim() == 4 && image.size(1) == encoder.conv_in.in_channels(),
                "autoencoder encode expects an image [B, ", encoder.conv_in.in_channels(), ", H, W], got ",
                image.sizes());
    Tensor x = encoder.forward(image.to(kivo::tensor::to_scalar_type(dtype_)));
    if (quant_conv) x = quant_conv->forward(x);
    return x;
  });
  if (!parameters) return kivo::Error{parameters.error()};
  return DiagonalGaussianDistribution::create(*parameters);
}

Result<Tensor> AutoEncoderKL::decode(const Tensor& latents) const {
  return guarded([&] {
    kivo::tensor::InferenceGuard inference;
    TORCH_CHECK(latents.dim() == 4 && latents.size(1) == config_.latent_channels,
                "autoencoder decode expects latents [B, ", config_.latent_channels, ", h, w], got ",
                latents.sizes());
    Tensor x = latents.to(kivo::tensor::to_scalar_type(dtype_));
    if (post_quant_conv) x = post_quant_conv->forward(x);
    return decoder.forward(x);
  });
}

}  // namespace kivo_core::models::stable_diffusion

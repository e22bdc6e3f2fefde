// The whole UNet against the python3-torch reference on two tiny
// configurations (linear and convolution projections, with and without the
// added text/time conditioning) at even and odd latent sizes; residuals;
// float16-stored weights computed in float32 and bfloat16; the SDXL weight
// layout; failures.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/models/stable_diffusion/tests/unet_test_support.h"
#include "core/models/stable_diffusion/unet_2d.h"
#include "platform/tensor/safetensors.h"

namespace kivo_core::models::stable_diffusion::testing {
namespace {

// The two configurations of tools/sdxl/unet_model_fixture.py.
UNet2DConditionModelConfig linear_config() {
  // Three levels with 2 residual blocks each and a downsampler after the first two give 1 + 3×2 +
  // 2 = 9 skip tensors, the count the residual tests below rely on. The first level carries no
  // transformer, yet it still names a head count.
  UNet2DConditionModelConfig config;
  config.blocks = {{.out_channels = 32, .transformer_depth = std::nullopt, .num_heads = 2},
                   {.out_channels = 64, .transformer_depth = 1, .num_heads = 4},
                   {.out_channels = 64, .transformer_depth = 2, .num_heads = 8}};
  config.layers_per_block = 2;
  config.center_input_sample = false;
  config.flip_sin_to_cos = true;
  config.freq_shift = 0.0;
  config.downsample_padding = 1;
  config.mid_block_scale_factor = 1.0;
  // Group norm needs every level's width to be a multiple of this: 32 / 8 = 4 and 64 / 8 = 8
  // channels per group.
  config.norm_num_groups = 8;
  config.norm_eps = 1e-5;
  config.cross_attention_dim = 32;
  config.use_linear_projection = true;
  // The projection's input is the text embedding joined with the embedded time ids. Six ids of
  // width 8 take 48 of the 64 values, which leaves 16 for the text embedding.
  config.addition_embedding =
      AdditionEmbeddingConfig{.addition_time_embed_dim = 8, .projection_class_embeddings_input_dim = 64};
  return config;
}

// Takes the other branch of nearly every setting in linear_config: convolution projections,
// centred input, padding 0, cosine before sine and a middle scale of 2. Attention sits in the
// first level only, and no addition_embedding is set, so forward needs no added conditions. One
// block per level makes 1 + 3 + 2 = 6 skip tensors.
UNet2DConditionModelConfig conv_config() {
  UNet2DConditionModelConfig config;
  config.blocks = {{.out_channels = 32, .transformer_depth = 1, .num_heads = 4},
                   {.out_channels = 48, .transformer_depth = std::nullopt, .num_heads = 2},
                   {.out_channels = 64, .transformer_depth = std::nullopt, .num_heads = 4}};
  config.layers_per_block = 1;
  config.center_input_sample = true;
  config.flip_sin_to_cos = false;
  config.freq_shift = 1.0;
  // With padding 0 an odd side still rounds down: 9 → 4 → 2 and 7 → 3 → 1. The way up therefore
  // cannot simply double sizes and has to follow the skip tensors.
  config.downsample_padding = 0;
  config.mid_block_scale_factor = 2.0;
  config.norm_num_groups = 16;
  config.norm_eps = 1e-6;
  // The stored "ctx" of this configuration must have this width; a last dimension of 23 is refused
  // further down.
  config.cross_attention_dim = 24;
  config.use_linear_projection = false;
  return config;
}

// A missing tensor or fixture records a test failure and yields an undefined tensor, so the
// calling test goes on running with it.
Tensor input(const std::string& name) { return fixture_tensor(model_fixture(), name); }

// The dtype is the type the model computes in, whatever type the file stores. Weights live under
// "<prefix>.w.", for example "conv.w.conv_norm_out.weight", beside the inputs and outputs of the
// same prefix.
Result<UNet2DConditionModel> load_model(const std::string& prefix, const UNet2DConditionModelConfig& config,
                                        DType dtype = DType::F32) {
  return UNet2DConditionModel::load(VarBuilder(model_fixture(), dtype).pp(prefix).pp("w"), 4, 4, false, config);
}

// Builds a new value on each call, so a test can replace one member without touching what other
// calls receive.
AddedConditions linear_conditions() {
  return {.text_embeds = input("linear.text_embeds"), .time_ids = input("linear.time_ids")};
}

// --- against the reference ----------------------------------------------------------------------

struct ModelCase {
  // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
  // underscores.
  const char* name;
  const char* prefix;
  // A function rather than a value: MatchesReference calls it when the case runs.
  UNet2DConditionModelConfig (*config)();
  // Like expected, this is only the part of the fixture name after the prefix and a dot: "linear"
  // and "x_even" become "linear.x_even".
  const char* latents;
  double timestep;
  const char* expected;
};

// Parameterised tests print their case by name.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class UnetModelTest : public ::testing::TestWithParam<ModelCase> {};

// Loads the weights of one configuration, runs a single forward pass and compares the result with
// the output stored for the same latents, timestep and context.
TEST_P(UnetModelTest, MatchesReference) {
  const auto& c = GetParam();
  const std::string prefix = std::string(c.prefix) + ".";
  const auto config = c.config();
  auto model = load_model(c.prefix, config);
  ASSERT_TRUE(model.ok()) << model.error();
  // Follows the configuration, so the conv cases run with no conditions at all while the linear
  // ones, which refuse to run without them, receive both tensors.
  const std::optional<AddedConditions> added =
      config.addition_embedding ? std::optional<AddedConditions>(linear_conditions()) : std::nullopt;
  const Tensor latents = input(prefix + c.latents);
  auto out = model->forward(latents, c.timestep, input(prefix + "ctx"), added);
  ASSERT_TRUE(out.ok()) << out.error();
  // Separate from the size check in EXPECT_CLOSE, which compares with the stored output: this one
  // ties the output to the input, the property an odd size would break if upsampling only doubled.
  EXPECT_EQ(out->sizes(), latents.sizes());
  EXPECT_CLOSE(*out, input(prefix + c.expected), kF32Tolerance);
}

// Each configuration runs at an even and an odd latent size. The timesteps take in both ends of
// the range, 0 and 999, as well as two values between them.
INSTANTIATE_TEST_SUITE_P(Cases, UnetModelTest,
                         ::testing::Values(ModelCase{"linear_even", "linear", linear_config, "x_even", 999, "out_even"},
                                           ModelCase{"linear_odd", "linear", linear_config, "x_odd", 421, "out_odd"},
                                           ModelCase{"conv_even", "conv", conv_config, "x_even", 0, "out_even"},
                                           ModelCase{"conv_odd", "conv", conv_config, "x_odd", 500, "out_odd"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnetModelResidualTest, DownAndMiddleResidualsMatchReference) {
  auto model = load_model("linear", linear_config());
  ASSERT_TRUE(model.ok()) << model.error();
  // Checked before the loop, which reads exactly nine stored residuals: conv_in's output, two per
  // level and one for each of the two downsamplers.
  ASSERT_EQ(model->skip_count(), 9u);
  std::vector<Tensor> residuals;
  for (int i = 0; i < 9; ++i) residuals.push_back(input("linear.down_residual." + std::to_string(i)));
  // The odd latent size makes the residuals follow the rounded sizes of each level. Down residuals
  // are passed in the order the skip tensors are made, one for each.
  auto out = model->forward_with_additional_residuals(input("linear.x_odd"), 421, input("linear.ctx"), residuals,
                                                      input("linear.mid_residual"), linear_conditions());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_CLOSE(*out, input("linear.out_odd_residuals"), kF32Tolerance);
}

TEST(UnetModelResidualTest, ZeroResidualsEqualThePlainForward) {
  auto model = load_model("conv", conv_config());
  ASSERT_TRUE(model.ok()) << model.error();
  const Tensor x = input("conv.x_odd"), ctx = input("conv.ctx");
  // The skip shapes of a 9×7 latent with downsample padding 0: 9×7 → 4×3 → 2×1.
  const std::vector<std::vector<int64_t>> shapes{{2, 32, 9, 7}, {2, 32, 9, 7}, {2, 32, 4, 3},
                                                 {2, 48, 4, 3}, {2, 48, 2, 1}, {2, 64, 2, 1}};
  // The list above in order: conv_in, level 0's block, its downsampler, level 1's block, its
  // downsampler, level 2's block. A downsampler's output counts with the channels of the level it
  // leaves, hence 32 at 4×3 and 48 at 2×1.
  ASSERT_EQ(model->skip_count(), shapes.size());
  std::vector<Tensor> zeros;
  for (const auto& shape : shapes) zeros.push_back(at::zeros(shape));
  auto plain = model->forward(x, 500, ctx);
  // The middle residual has the shape of the last skip tensor, because the middle block changes
  // neither width nor size.
  auto with_zeros = model->forward_with_additional_residuals(x, 500, ctx, zeros, at::zeros({2, 64, 2, 1}));
  ASSERT_TRUE(plain.ok() && with_zeros.ok());
  // Bit equality is a fair demand: adding zero changes no floating-point value, so any difference
  // would mean the two entry points compute differently.
  EXPECT_TRUE(at::equal(*plain, *with_zeros));
}

TEST(UnetModelResidualTest, ResidualsOfWrongCountOrShapeAreRefused) {
  auto model = load_model("linear", linear_config());
  ASSERT_TRUE(model.ok()) << model.error();
  std::vector<Tensor> residuals;
  for (int i = 0; i < 9; ++i) residuals.push_back(input("linear.down_residual." + std::to_string(i)));
  const Tensor x = input("linear.x_odd"), ctx = input("linear.ctx");

  // Eight residuals for nine skip tensors. The remaining ones all have valid shapes, so only the
  // count is wrong.
  auto short_list = std::vector<Tensor>(residuals.begin(), residuals.end() - 1);
  auto out = model->forward_with_additional_residuals(x, 421, ctx, short_list, std::nullopt, linear_conditions());
  EXPECT_FALSE(out.ok());

  // A residual of batch 1 would broadcast silently onto the batch of 2.
  auto broadcastable = residuals;
  // Keeps the first row only. The other eight residuals stay valid, so the error has to single out
  // index 4, counted from zero.
  broadcastable[4] = broadcastable[4].narrow(0, 0, 1);
  out = model->forward_with_additional_residuals(x, 421, ctx, broadcastable, std::nullopt, linear_conditions());
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().find("down residual 4"), std::string::npos) << out.error();

  // Down residuals are left out here, so the refusal has to come from the middle residual alone:
  // it has one row for a batch of two.
  out = model->forward_with_additional_residuals(x, 421, ctx, std::nullopt, at::zeros({1, 64, 4, 3}),
                                                 linear_conditions());
  EXPECT_FALSE(out.ok());
}

// --- inputs ----------------------------------------------------------------------------------------------

TEST(UnetModelInputTest, TimestepChangesTheOutput) {
  auto model = load_model("conv", conv_config());
  ASSERT_TRUE(model.ok()) << model.error();
  // Latents and context are the same in both calls, so a difference can only come from the
  // timestep's embedding.
  auto early = model->forward(input("conv.x_even"), 0, input("conv.ctx"));
  auto late = model->forward(input("conv.x_even"), 999, input("conv.ctx"));
  ASSERT_TRUE(early.ok() && late.ok());
  EXPECT_GT((*early - *late).abs().max().item<double>(), 1e-3);
  // One timestep is shared by the whole batch: three equal rows come back, each four times the
  // first level's width, 4 × 32 = 128. This configuration has no added conditioning, hence the
  // nullopt.
  auto emb = model->time_embedding_of(3, 999, std::nullopt, DType::F32);
  ASSERT_TRUE(emb.ok()) << emb.error();
  ASSERT_EQ(emb->sizes(), (at::IntArrayRef{3, 128}));
  EXPECT_TRUE(at::equal((*emb)[0], (*emb)[2]));
}

TEST(UnetModelInputTest, AddedConditioningIsRequiredWhenConfigured) {
  auto model = load_model("linear", linear_config());
  ASSERT_TRUE(model.ok()) << model.error();
  // No conditions are passed although the configuration asks for them. The answer must be an error
  // that says so, not a result computed without them.
  auto out = model->forward(input("linear.x_even"), 999, input("linear.ctx"));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().find("added conditioning"), std::string::npos) << out.error();

  AddedConditions one_row = linear_conditions();
  // Only text_embeds loses a row; time_ids keeps both. One row must not be stretched over the two
  // latents.
  one_row.text_embeds = one_row.text_embeds.narrow(0, 0, 1);
  EXPECT_FALSE(model->forward(input("linear.x_even"), 999, input("linear.ctx"), one_row).ok());
}

TEST(UnetModelInputTest, AddedConditioningChangesTheOutput) {
  auto model = load_model("linear", linear_config());
  ASSERT_TRUE(model.ok()) << model.error();
  AddedConditions other = linear_conditions();
  // Replaces just the time ids, with one row for each of the two latents; the text embedding stays
  // as it was, so the change seen below comes from the ids.
  other.time_ids = sdxl_time_ids(2, 512, 512, 0, 0, 1024, 1024);
  auto base = model->forward(input("linear.x_even"), 999, input("linear.ctx"), linear_conditions());
  auto changed = model->forward(input("linear.x_even"), 999, input("linear.ctx"), other);
  ASSERT_TRUE(base.ok() && changed.ok());
  EXPECT_GT((*base - *changed).abs().max().item<double>(), 1e-3);
}

TEST(UnetModelInputTest, ShapeErrorsComeBackAsErrors) {
  auto model = load_model("conv", conv_config());
  ASSERT_TRUE(model.ok()) << model.error();
  // In order: latents with no fourth dimension, a context of width 23 where 24 is configured, and
  // latents with 3 channels where the model was loaded for 4. Each must come back as an error
  // value rather than an exception out of libtorch.
  EXPECT_FALSE(model->forward(at::zeros({2, 4, 12}), 0, input("conv.ctx")).ok());
  EXPECT_FALSE(model->forward(input("conv.x_even"), 0, at::zeros({2, 6, 23})).ok());
  EXPECT_FALSE(model->forward(at::zeros({2, 3, 12, 12}), 0, input("conv.ctx")).ok());
}

TEST(UnetModelInputTest, CenteredInputMapsHalfToZero) {
  // With center_input_sample an all-0.5 latent is all zeros before conv_in,
  // so it gives what an all-zero latent gives without centring.
  auto centred = load_model("conv", conv_config());
  // Same weights with one flag changed, so the two models differ in nothing but the centring step.
  auto config = conv_config();
  config.center_input_sample = false;
  auto plain = load_model("conv", config);
  ASSERT_TRUE(centred.ok() && plain.ok());
  // Centring computes 2x − 1. As 0.5 is exact in binary, 2 × 0.5 − 1 is exactly 0, which is why
  // the outputs can be compared bit for bit.
  auto a = centred->forward(at::full({2, 4, 8, 8}, 0.5), 10, input("conv.ctx"));
  auto b = plain->forward(at::zeros({2, 4, 8, 8}), 10, input("conv.ctx"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(at::equal(*a, *b));
}

// --- precision ------------------------------------------------------------------------------------------

TEST(UnetModelPrecisionTest, Float16WeightsComputedInFloat32MatchReference) {
  auto model = load_model("linear_f16", linear_config(), DType::F32);
  ASSERT_TRUE(model.ok()) << model.error();
  // Shows that the half-precision weights were widened on loading, before any computation.
  EXPECT_EQ(model->conv_in.weight.scalar_type(), at::kFloat);
  auto out = model->forward(input("linear.x_even"), 999, input("linear.ctx"), linear_conditions());
  ASSERT_TRUE(out.ok()) << out.error();
  // The inputs are those of "linear", but the expected output has its own entry: rounding the
  // weights to float16 moves the result, so it is held against a reference made from the rounded
  // weights.
  EXPECT_CLOSE(*out, input("linear_f16.out_even"), kF32Tolerance);
}

TEST(UnetModelPrecisionTest, Float16WeightsComputedInBfloat16StayNearFloat32) {
  auto model = load_model("linear_f16", linear_config(), DType::BF16);
  ASSERT_TRUE(model.ok()) << model.error();
  // The latents are rounded here once and reused below, so both runs start from the same values.
  const Tensor latents = input("linear.x_even").to(at::kBFloat16);
  auto out = model->forward(latents, 999, input("linear.ctx").to(at::kBFloat16), linear_conditions());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->scalar_type(), at::kBFloat16);
  EXPECT_CLOSE(out->to(at::kFloat), input("linear_f16.out_even"), kBf16Tolerance);

  // Float32 latents and hidden states (a driver keeping its latents in
  // float32) run the same bfloat16 computation and come back in float32.
  auto from_f32 = model->forward(latents.to(at::kFloat), 999, input("linear.ctx"), linear_conditions());
  ASSERT_TRUE(from_f32.ok()) << from_f32.error();
  EXPECT_EQ(from_f32->scalar_type(), at::kFloat);
  // The context of the second run was handed over as unrounded float32. Bit equality therefore
  // requires the model to bring it to the same bfloat16 values as the explicit conversion above.
  EXPECT_TRUE(at::equal(*from_f32, out->to(at::kFloat)));
}

TEST(UnetModelPrecisionTest, LateTimestepEmbeddingInBfloat16IsNotRoundedTo1000) {
  // 999 has no bfloat16 value (it would become 1000); the embedding of 999
  // computed for a bfloat16 model must match the float32 one, not that of 1000.
  auto f32 = load_model("conv", conv_config(), DType::F32);
  auto bf16 = load_model("conv", conv_config(), DType::BF16);
  ASSERT_TRUE(f32.ok() && bf16.ok());
  // Between 512 and 1024 bfloat16 steps by 4, so the neighbours of 999 are 996 and 1000. The
  // timestep has to stay in a wider type until its sines and cosines are taken.
  auto reference = f32->time_embedding_of(1, 999, std::nullopt, DType::F32);
  auto at_1000 = f32->time_embedding_of(1, 1000, std::nullopt, DType::F32);
  auto reduced = bf16->time_embedding_of(1, 999, std::nullopt, DType::BF16);
  ASSERT_TRUE(reference.ok() && at_1000.ok() && reduced.ok());
  const double error = relative_difference(reduced->to(at::kFloat), *reference);
  EXPECT_LE(error, kBf16Tolerance);
  // The tolerance alone could also admit the embedding of 1000, so the error must in addition be
  // smaller than the distance between the embeddings of 1000 and 999.
  EXPECT_LT(error, relative_difference(*at_1000, *reference));
}

// --- loading ---------------------------------------------------------------------------------------------

TEST(UnetModelLoadingTest, TensorsNoNameCoversAreIgnored) {
  // The "conv" file holds add_embedding tensors its configuration does not use.
  ASSERT_TRUE(model_fixture()->contains("conv.w.add_embedding.linear_1.weight"));
  auto model = load_model("conv", conv_config());
  ASSERT_TRUE(model.ok()) << model.error();
  // The tensors are present in the file, so an empty member shows that the configuration decides
  // what is built, not the names found.
  EXPECT_FALSE(model->add_embedding.has_value());
}

TEST(UnetModelLoadingTest, MissingOrMisshapenTensorFailsNamingIt) {
  std::map<std::string, Tensor> tensors;
  const std::string prefix = "conv.w.";
  for (const auto& name : model_fixture()->names()) {
    // rfind from position 0 is a starts-with test. The prefix is cut off so that the map's keys
    // are the bare names the loader asks for.
    if (name.rfind(prefix, 0) == 0) tensors.emplace(name.substr(prefix.size()), *model_fixture()->load(name));
  }
  struct Case {
    const char* name;
    std::optional<std::vector<int64_t>> replacement;  // none: removed
  };
  // The wrong shapes are near misses. The up block's first convolution takes 64 channels from
  // below plus a 48-channel skip, 112 in all, not 96. The cross-attention key maps the context, so
  // its second dimension should be 24, not 32.
  for (const Case& c :
       {Case{"conv_norm_out.weight", std::nullopt}, Case{"up_blocks.1.resnets.0.conv1.weight", {{48, 96, 3, 3}}},
        Case{"down_blocks.0.attentions.0.transformer_blocks.0.attn2.to_k.weight", {{32, 32}}}}) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so a removed or replaced tensor does not carry over into the
    // next one.
    auto changed = tensors;
    if (c.replacement) {
      changed[c.name] = at::zeros(*c.replacement);
    } else {
      changed.erase(c.name);
    }
    // No prefix is pushed here, so the name in the error message can be compared with the case's
    // name as it stands.
    auto model = UNet2DConditionModel::load(VarBuilder(WeightSource::from_tensors(changed), DType::F32), 4, 4, false,
                                            conv_config());
    ASSERT_FALSE(model.ok());
    EXPECT_NE(model.error().find(c.name), std::string::npos) << model.error();
  }
}

TEST(UnetModelLoadingTest, ConfigurationsOutsideTheLimitsAreRefused) {
  std::vector<std::pair<const char*, UNet2DConditionModelConfig>> cases;
  auto empty = conv_config();
  empty.blocks.clear();
  cases.emplace_back("no level", empty);
  auto zero_heads = conv_config();
  // Level 0 is the one level of this configuration with a transformer, so its width has to be
  // split among the heads and zero cannot work.
  zero_heads.blocks[0].num_heads = 0;
  cases.emplace_back("zero heads where attention is", zero_heads);
  auto last_zero = conv_config();
  // Level 2 has no transformer of its own, yet its head count must still be valid, unlike that of
  // level 1 at the end of this test.
  last_zero.blocks[2].num_heads = 0;
  cases.emplace_back("zero heads at the last level", last_zero);
  auto indivisible = conv_config();
  // 32 channels over 3 heads leave a remainder of 2.
  indivisible.blocks[0].num_heads = 3;
  cases.emplace_back("heads that do not divide the width", indivisible);
  for (const auto& [what, config] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(load_model("conv", config).ok());
  }
  // A level without attention may carry any head count but the last.
  auto unused_heads = conv_config();
  unused_heads.blocks[1].num_heads = 0;
  EXPECT_TRUE(load_model("conv", unused_heads).ok());
}

// --- SDXL -------------------------------------------------------------------------------------------------

TEST(UnetSdxlConfigTest, BuiltInValues) {
  const auto config = sdxl_unet_config();
  ASSERT_EQ(config.blocks.size(), 3u);
  const std::vector<std::tuple<int64_t, std::optional<int64_t>, int64_t>> levels{
      {320, std::nullopt, 5}, {640, 2, 10}, {1280, 10, 20}};
  // Each tuple is width, transformer depth and heads. The heads grow with the width, so each one
  // stays 64 channels wide: 320 / 5, 640 / 10 and 1280 / 20.
  for (size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(config.blocks[i].out_channels, std::get<0>(levels[i]));
    EXPECT_EQ(config.blocks[i].transformer_depth, std::get<1>(levels[i]));
    EXPECT_EQ(config.blocks[i].num_heads, std::get<2>(levels[i]));
  }
  EXPECT_EQ(config.layers_per_block, 2);
  EXPECT_EQ(config.downsample_padding, 1);
  EXPECT_EQ(config.mid_block_scale_factor, 1.0);
  EXPECT_EQ(config.norm_num_groups, 32);
  EXPECT_EQ(config.norm_eps, 1e-5);
  EXPECT_EQ(config.cross_attention_dim, 2048);
  EXPECT_FALSE(config.center_input_sample);
  EXPECT_TRUE(config.flip_sin_to_cos);
  EXPECT_EQ(config.freq_shift, 0.0);
  EXPECT_TRUE(config.use_linear_projection);
  EXPECT_FALSE(config.sliced_attention_size.has_value());
  // The base configuration leaves the added conditioning out; a caller that wants it assigns
  // sdxl_addition_embedding(), as the layout test does.
  EXPECT_FALSE(config.addition_embedding.has_value());
  EXPECT_EQ(sdxl_unet_config(4).sliced_attention_size, 4);
  const auto added = sdxl_addition_embedding();
  EXPECT_EQ(added.addition_time_embed_dim, 256);
  // 1280 values of pooled text embedding plus six time ids of width 256: 1280 + 1536 = 2816.
  EXPECT_EQ(added.projection_class_embeddings_input_dim, 2816);
}

TEST(UnetSdxlConfigTest, TimeIdsRepeatPerBatchEntry) {
  // The six numbers after the batch size become the columns in the order given, and each row
  // repeats them.
  const Tensor ids = sdxl_time_ids(2, 1000, 1024, 4, 8, 1016, 1024);
  ASSERT_EQ(ids.sizes(), (at::IntArrayRef{2, 6}));
  EXPECT_TRUE(at::equal(ids[1], at::tensor({1000.0f, 1024.0f, 4.0f, 8.0f, 1016.0f, 1024.0f})));
  EXPECT_TRUE(at::equal(ids[0], ids[1]));
}

// Every tensor of the SDXL layout, as the reference module tree names them.
std::map<std::string, std::vector<int64_t>> sdxl_shapes() {
  // The shapes travel as JSON text in the file's metadata. Failures are recorded with ADD_FAILURE
  // because the ASSERT macros cannot be used in a function that returns a value; the empty map
  // then stops the caller at its count check.
  auto path = kivo::fixtures::reference_file("tools/sdxl/unet_sdxl_names_fixture.py");
  if (!path) {
    ADD_FAILURE() << path.error();
    return {};
  }
  auto file = kivo::tensor::SafetensorsFile::open(*path);
  if (!file) {
    ADD_FAILURE() << file.error();
    return {};
  }
  return nlohmann::json::parse((*file)->metadata().at("shapes")).get<std::map<std::string, std::vector<int64_t>>>();
}

TEST(UnetSdxlLayoutTest, ReadsExactlyTheTensorsOfAnSdxlCheckpoint) {
  const auto shapes = sdxl_shapes();
  ASSERT_EQ(shapes.size(), 1680u);
  // Shapes the SDXL layout fixes, whatever the reference says.
  EXPECT_EQ(shapes.at("conv_in.weight"), (std::vector<int64_t>{320, 4, 3, 3}));
  // The first block of level 1 widens 320 to 640 channels, so its residual path needs this 1×1
  // convolution.
  EXPECT_EQ(shapes.at("down_blocks.1.resnets.0.conv_shortcut.weight"), (std::vector<int64_t>{640, 320, 1, 1}));
  // The feed-forward layer is four times as wide as its input and gated, which doubles the
  // projection: 640 × 4 × 2 = 5120.
  EXPECT_EQ(shapes.at("down_blocks.1.attentions.0.transformer_blocks.1.ff.net.0.proj.weight"),
            (std::vector<int64_t>{5120, 640}));
  EXPECT_EQ(shapes.at("down_blocks.2.attentions.1.transformer_blocks.9.attn2.to_k.weight"),
            (std::vector<int64_t>{1280, 2048}));
  // Up blocks join their input with a skip tensor: 1280 + 640 = 1920 here, and 640 + 320 = 960 in
  // the last up level below.
  EXPECT_EQ(shapes.at("up_blocks.0.resnets.2.conv1.weight"), (std::vector<int64_t>{1280, 1920, 3, 3}));
  EXPECT_EQ(shapes.at("up_blocks.2.resnets.0.conv1.weight"), (std::vector<int64_t>{320, 960, 3, 3}));
  EXPECT_EQ(shapes.at("add_embedding.linear_1.weight"), (std::vector<int64_t>{1280, 2816}));

  // Zero-stride tensors: the whole layout costs no memory.
  std::map<std::string, Tensor> tensors;
  for (const auto& [name, shape] : shapes) tensors.emplace(name, at::zeros({1}).expand(shape));
  std::set<std::string> read;
  // The callback sees each name the loader asks for and hands it back unchanged, so it only
  // records. It holds a reference to read, which must therefore outlive vb.
  const VarBuilder vb = VarBuilder(WeightSource::from_tensors(tensors), DType::F32).rename([&](std::string_view name) {
    read.emplace(name);
    return std::string(name);
  });
  auto config = sdxl_unet_config();
  config.addition_embedding = sdxl_addition_embedding();
  auto model = UNet2DConditionModel::load(vb, 4, 4, false, config);
  ASSERT_TRUE(model.ok()) << model.error();
  std::set<std::string> expected;
  for (const auto& [name, shape] : shapes) expected.insert(name);
  // Equality works both ways: no tensor of the layout is left unread, and no name outside it is
  // asked for.
  EXPECT_EQ(read, expected);
  EXPECT_EQ(model->skip_count(), 9u);

  // Without the added conditioning the add_embedding tensors are left unread.
  read.clear();
  ASSERT_TRUE(UNet2DConditionModel::load(vb, 4, 4, false, sdxl_unet_config()).ok());
  // The four are the weight and bias of the two linear layers in add_embedding.
  EXPECT_EQ(read.size(), expected.size() - 4);
  EXPECT_EQ(read.count("add_embedding.linear_1.weight"), 0u);
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion::testing

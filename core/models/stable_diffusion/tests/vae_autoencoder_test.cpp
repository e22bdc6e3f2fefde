// The autoencoder against python3-torch (tools/sdxl/vae_reference.py): tiny
// models with the diffusers tensor names, encode and decode at even and odd
// sizes, both attention naming schemes, f16-stored weights computed in f32 and
// bf16, the distribution and its seeded sample, the SDXL checkpoint layout and
// the refusals of broken weights and configurations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/models/stable_diffusion/vae.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/testing/file_threads.h"
#include "platform/tensor/testing/reference_fixture.h"
#include "platform/tensor/weight_source.h"

namespace kivo_core::models::stable_diffusion {
namespace {

using kivo::tensor::DType;
using kivo::tensor::SafetensorsFile;
using kivo::tensor::WeightSource;

// The cases are small: one intra-op thread keeps them quick on a loaded
// machine and sums in the order the reference (one thread too) used.
[[maybe_unused]] const auto* const kOneThread =
    ::testing::AddGlobalTestEnvironment(new kivo::fixtures::FileThreads(__FILE__, 1));

// Two views of the same file: file gives the metadata and single tensors, source feeds the
// VarBuilder that models load from. Both pointers are set together or not at all, so testing
// source covers file too.
struct Fixture {
  std::shared_ptr<const SafetensorsFile> file;
  std::shared_ptr<const WeightSource> source;
  nlohmann::json models;
  nlohmann::json cases;
};

// Loaded on first use and shared by the tests after that. A failure is recorded only in the test
// that triggers the load; later ones get the same empty fixture, which is why they begin by
// asserting source.
const Fixture& fixture() {
  static const Fixture loaded = [] {
    Fixture f;
    auto path = kivo::fixtures::reference_file("tools/sdxl/vae_reference.py");
    if (!path) {
      ADD_FAILURE() << path.error();
      return f;
    }
    auto file = SafetensorsFile::open(*path);
    auto source = WeightSource::open(*path);
    if (!file || !source) {
      ADD_FAILURE() << "cannot open " << path->string();
      return f;
    }
    f.file = *file;
    f.source = *source;
    // Metadata values are plain strings, so these two hold JSON documents that need parsing of
    // their own.
    f.models = nlohmann::json::parse(f.file->metadata().at("models"));
    f.cases = nlohmann::json::parse(f.file->metadata().at("cases"));
    return f;
  }();
  return loaded;
}

// Dereferences file, so the fixture must have loaded. A missing tensor is a recorded failure and
// an undefined tensor, not an exception.
Tensor stored(const std::string& name) {
  auto tensor = fixture().file->load(name);
  EXPECT_TRUE(tensor.ok()) << (tensor.ok() ? "" : tensor.error());
  return tensor.ok() ? *tensor : Tensor();
}

// Reads through at(), so a key missing from the JSON throws instead of quietly leaving a default
// that the reference did not use.
AutoEncoderKLConfig config_from_json(const nlohmann::json& j) {
  AutoEncoderKLConfig config;
  config.block_out_channels = j.at("block_out_channels").get<std::vector<int64_t>>();
  config.layers_per_block = j.at("layers_per_block").get<int64_t>();
  config.latent_channels = j.at("latent_channels").get<int64_t>();
  config.norm_num_groups = j.at("norm_num_groups").get<int64_t>();
  config.use_quant_conv = j.at("use_quant_conv").get<bool>();
  config.use_post_quant_conv = j.at("use_post_quant_conv").get<bool>();
  return config;
}

// The model's name serves twice: as the prefix of its tensors and as the key of its configuration.
// Images have three channels on both sides.
Result<AutoEncoderKL> load_model(const std::string& model, DType dtype) {
  const VarBuilder vb(fixture().source, dtype);
  return AutoEncoderKL::load(vb.pp(model), 3, 3, config_from_json(fixture().models.at(model)));
}

// Largest difference relative to the largest magnitude of the expected values.
double relative_error(const Tensor& actual, const Tensor& expected) {
  // Both sides go to double first, so the comparison adds no rounding of its own when the model's
  // output is bfloat16. The floor of 1e-12 avoids a division by zero for an all-zero reference,
  // and a NaN in the output makes the result NaN, which fails any less-than check.
  const Tensor a = actual.to(at::kDouble), e = expected.to(at::kDouble);
  return (a - e).abs().max().item<double>() / std::max(e.abs().max().item<double>(), 1e-12);
}

// The comparisons of one case: encode gives mean and std, decode an image.
void expect_case_matches(const AutoEncoderKL& model, const std::string& name, const std::string& kind,
                         double tolerance) {
  // Case "half_encode", for example, is stored as "case.half_encode.input" with
  // "case.half_encode.mean" and "case.half_encode.std" beside it.
  const std::string prefix = "case." + name + ".";
  const Tensor input = stored(prefix + "input");
  if (kind == "encode") {
    auto dist = model.encode(input);
    ASSERT_TRUE(dist.ok()) << dist.error();
    const Tensor mean = stored(prefix + "mean"), std = stored(prefix + "std");
    // Sizes come first because the subtraction in relative_error would broadcast a mismatched
    // shape. An ASSERT here leaves only this helper, so the caller's loop goes on to its next
    // case.
    ASSERT_EQ(dist->mean.sizes(), mean.sizes());
    ASSERT_EQ(dist->std.sizes(), std.sizes());
    EXPECT_LT(relative_error(dist->mean, mean), tolerance);
    EXPECT_LT(relative_error(dist->std, std), tolerance);
  } else {
    auto image = model.decode(input);
    ASSERT_TRUE(image.ok()) << image.error();
    const Tensor expected = stored(prefix + "image");
    ASSERT_EQ(image->sizes(), expected.sizes());
    EXPECT_LT(relative_error(*image, expected), tolerance);
  }
}

// --- against the reference -------------------------------------------------------------

TEST(VaeReferenceTest, EveryCaseMatchesTorchInFloat32) {
  ASSERT_TRUE(fixture().source);
  // Several cases can name the same model; keeping the loaded ones by name reads each set of
  // weights once.
  std::map<std::string, AutoEncoderKL> models;
  for (const auto& c : fixture().cases) {
    const std::string name = c.at("case"), model = c.at("model"), kind = c.at("kind");
    SCOPED_TRACE(name + " on " + model);
    if (!models.contains(model)) {
      auto loaded = load_model(model, DType::F32);
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      // Moved out of the Result and into the map, so loaded must not be used after this line.
      models.emplace(model, std::move(*loaded));
    }
    expect_case_matches(models.at(model), name, kind, 1e-4);
  }
}

TEST(VaeReferenceTest, HalfStoredWeightsComputeInBfloat16WithinTolerance) {
  ASSERT_TRUE(fixture().source);
  auto model = load_model("half", DType::BF16);
  ASSERT_TRUE(model.ok()) << model.error();
  // The stored type is float16, so this shows that the type asked for at loading wins over the one
  // in the file.
  EXPECT_EQ(model->dtype(), DType::BF16);
  for (const char* name : {"half_encode", "half_decode"}) {
    SCOPED_TRACE(name);
    const std::string prefix = std::string("case.") + name + ".";
    // An f32 input is taken as it comes and converted to the model's type.
    if (std::string(name) == "half_encode") {
      auto dist = model->encode(stored(prefix + "input"));
      ASSERT_TRUE(dist.ok()) << dist.error();
      // The result keeps the model's type instead of returning to that of the float32 input.
      EXPECT_EQ(dist->mean.scalar_type(), at::kBFloat16);
      // bfloat16 keeps 8 significant bits, a relative rounding of up to 2⁻⁸ ≈ 0.004 per operation,
      // and this builds up over the layers; hence 5% here against the 1e-4 of the float32 cases.
      EXPECT_LT(relative_error(dist->mean, stored(prefix + "mean")), 0.05);
      EXPECT_LT(relative_error(dist->std, stored(prefix + "std")), 0.05);
    } else {
      auto image = model->decode(stored(prefix + "input"));
      ASSERT_TRUE(image.ok()) << image.error();
      EXPECT_EQ(image->scalar_type(), at::kBFloat16);
      EXPECT_LT(relative_error(*image, stored(prefix + "image")), 0.05);
    }
  }
}

TEST(VaeReferenceTest, SampleReproducesTheSeededTorchDraw) {
  ASSERT_TRUE(fixture().source);
  auto model = load_model("base", DType::F32);
  ASSERT_TRUE(model.ok()) << model.error();
  // The fixture names the case and the seed it drew with, so the test follows when the reference
  // is changed.
  const std::string sample_case = fixture().file->metadata().at("sample_case");
  auto dist = model->encode(stored("case." + sample_case + ".input"));
  ASSERT_TRUE(dist.ok()) << dist.error();
  const uint64_t seed = std::stoull(fixture().file->metadata().at("sample_seed"));
  auto generator = kivo::tensor::make_generator(seed);
  // Must be the generator's first draw: each draw advances its state, and the stored sample was
  // taken straight after seeding.
  auto sample = dist->sample(generator);
  ASSERT_TRUE(sample.ok()) << sample.error();
  EXPECT_LT(relative_error(*sample, stored("sample.expected")), 1e-4);
  // A second draw from the same generator is a different sample.
  auto again = dist->sample(generator);
  ASSERT_TRUE(again.ok()) << again.error();
  // Guards against a sample that ignores the generator's state, for instance by seeding anew on
  // each call. That would pass the comparison above and fail here.
  EXPECT_GT(relative_error(*again, *sample), 1e-3);
}

// --- checkpoint layouts ------------------------------------------------------------------

// A layout of the fixture: its configuration and {name: shape}.
struct Layout {
  AutoEncoderKLConfig config;
  std::map<std::string, std::vector<int64_t>> shapes;
};

Layout layout(const std::string& name) {
  // Layouts hold names and shapes without values, so the tests that use them make up their own
  // tensors.
  const auto all = nlohmann::json::parse(fixture().file->metadata().at("layouts"));
  const auto& entry = all.at(name);
  Layout result{config_from_json(entry.at("config")), {}};
  for (const auto& [tensor, shape] : entry.at("tensors").items()) {
    result.shapes[tensor] = shape.get<std::vector<int64_t>>();
  }
  return result;
}

TEST(VaeLayoutTest, SdxlConfigurationReadsExactlyTheCheckpointTensors) {
  ASSERT_TRUE(fixture().source);
  const Layout sdxl = layout("sdxl");
  EXPECT_EQ(sdxl.shapes.size(), 248u);
  std::map<std::string, Tensor> tensors;
  // Zeros are enough, since this test looks at names and sizes only. Giving them the model's type
  // spares a conversion on loading.
  for (const auto& [name, shape] : sdxl.shapes) tensors[name] = at::zeros(shape, at::kBFloat16);
  tensors["decoder.some_unrelated_tensor"] = at::zeros({3});  // never read
  std::set<std::string> looked_up;
  // The callback returns each name unchanged and notes it in looked_up, which vb refers to and
  // which must live as long as vb is used for loading.
  const VarBuilder vb = VarBuilder(WeightSource::from_tensors(std::move(tensors)), DType::BF16)
                            .rename([&looked_up](std::string_view name) {
                              looked_up.insert(std::string(name));
                              return std::string(name);
                            });
  auto model = AutoEncoderKL::load(vb, 3, 3, sdxl.config);
  ASSERT_TRUE(model.ok()) << model.error();
  // The attention blocks also probe for "to_q.weight" to choose their names,
  // so compare the lookups that hit a tensor.
  std::set<std::string> expected, read;
  for (const auto& [name, shape] : sdxl.shapes) expected.insert(name);
  for (const auto& name : looked_up) {
    if (expected.contains(name)) read.insert(name);
  }
  EXPECT_EQ(read, expected);
  // The filter above dropped names outside the layout, so the unrelated tensor has to be searched
  // for in the unfiltered lookups.
  EXPECT_FALSE(looked_up.contains("decoder.some_unrelated_tensor"));

  // 1/8 of the image size per latent, both ways.
  auto image = model->decode(at::zeros({1, 4, 3, 2}));
  ASSERT_TRUE(image.ok()) << image.error();
  // Three halvings make a factor of 8: latents of 3×2 become 24×16. The unequal sides would show
  // height and width being swapped.
  EXPECT_EQ(image->sizes(), (at::IntArrayRef{1, 3, 24, 16}));
  auto dist = model->encode(at::zeros({1, 3, 24, 16}));
  ASSERT_TRUE(dist.ok()) << dist.error();
  // The encoder's output has twice the latent channels, mean and log-variance; the mean is the
  // 4-channel half.
  EXPECT_EQ(dist->mean.sizes(), (at::IntArrayRef{1, 4, 3, 2}));
}

TEST(VaeLayoutTest, ThousandPixelImageGivesLatentsOf125AndBack) {
  ASSERT_TRUE(fixture().source);
  // SDXL's four levels with narrow channels, so a full-size pass stays quick.
  const Layout narrow = layout("narrow");
  auto generator = kivo::tensor::make_generator(5);
  std::map<std::string, Tensor> tensors;
  // One seeded generator fills the tensors in the map's sorted order, so each run gets the same
  // weights. Random values matter for the last check, as all-zero weights would give a finite
  // image whatever the layers did.
  for (const auto& [name, shape] : narrow.shapes) tensors[name] = kivo::tensor::randn(shape, DType::F32, generator) * 0.3;
  auto model = AutoEncoderKL::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 3, 3, narrow.config);
  ASSERT_TRUE(model.ok()) << model.error();
  // 1000 → 500 → 250 → 125 through the three downsamplers.
  auto dist = model->encode(kivo::tensor::rand({1, 3, 1000, 1000}, DType::F32, generator) * 2 - 1);
  ASSERT_TRUE(dist.ok()) << dist.error();
  // 125 is odd, so this is the size at which one more or one fewer pixel of padding in the
  // downsamplers would show.
  EXPECT_EQ(dist->mean.sizes(), (at::IntArrayRef{1, 4, 125, 125}));
  auto image = model->decode(dist->mean);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->sizes(), (at::IntArrayRef{1, 3, 1000, 1000}));
  // isfinite is false for NaN as well as for infinity, so one check covers both.
  EXPECT_TRUE(at::isfinite(*image).all().item<bool>());
}

// --- distribution -------------------------------------------------------------------

TEST(VaeDistributionTest, StdIsExpOfHalfTheUnclampedLogVariance) {
  struct Case {
    const char* what;
    at::ScalarType type;
    float log_variance;
    double expected_std;
  };
  // The expected values follow exp(log-variance / 2). For 40 that is exp(20) ≈ 4.9e8, while a
  // clamp of the log-variance at 20 would give exp(10) ≈ 22026. The same 4.9e8 lies above 65504,
  // the largest half-precision number, so the last case must come out as infinity.
  const Case cases[] = {
      {"zero log-variance", at::kFloat, 0.0f, 1.0},
      {"log-variance 40 is not clamped", at::kFloat, 40.0f, std::exp(20.0)},
      {"log-variance -2", at::kFloat, -2.0f, std::exp(-1.0)},
      {"half precision overflows to infinity", at::kHalf, 40.0f, INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mean counts from 0 to 23. The values are all different and exact in half precision, so a
    // swapped or shifted split of the channels cannot pass the equality check.
    const Tensor mean = at::arange(4 * 2 * 3, at::kFloat).reshape({1, 4, 2, 3}).to(c.type);
    // Joined along the channel dimension, mean first: create has to cut these 8 channels into two
    // halves of 4.
    const Tensor parameters = at::cat({mean, at::full({1, 4, 2, 3}, c.log_variance, at::kFloat).to(c.type)}, 1);
    auto dist = DiagonalGaussianDistribution::create(parameters);
    ASSERT_TRUE(dist.ok()) << dist.error();
    EXPECT_TRUE(at::equal(dist->mean, mean));
    EXPECT_EQ(dist->std.scalar_type(), c.type);
    // One value is enough, because the log-variance is the same everywhere.
    const double actual = dist->std.to(at::kDouble).max().item<double>();
    // Infinity has its own branch because dividing infinity by infinity gives NaN, which no
    // tolerance accepts.
    if (std::isinf(c.expected_std)) {
      EXPECT_TRUE(std::isinf(actual));
    } else {
      EXPECT_NEAR(actual / c.expected_std, 1.0, 1e-6);
    }
  }
}

TEST(VaeDistributionTest, OddOrEmptyChannelCountIsRefused) {
  // Seven channels cannot be halved, zero would leave both halves empty, and a one-dimensional
  // tensor has no channel dimension at all. The three share one message.
  for (const Tensor& parameters : {at::zeros({1, 7, 2, 2}), at::zeros({1, 0, 2, 2}), at::zeros({5})}) {
    auto dist = DiagonalGaussianDistribution::create(parameters);
    ASSERT_FALSE(dist.ok());
    EXPECT_NE(dist.error().find("even, non-zero channel count"), std::string::npos) << dist.error();
  }
}

TEST(VaeDistributionTest, SampleOfZeroStdIsTheMean) {
  // exp(−500) is far below the smallest float32 number and becomes exactly 0. The noise is then
  // multiplied by zero, so the unseeded draw below still has a known result.
  const Tensor parameters = at::cat({at::ones({2, 4, 3, 3}), at::full({2, 4, 3, 3}, -1000.0)}, 1);
  auto dist = DiagonalGaussianDistribution::create(parameters);
  ASSERT_TRUE(dist.ok()) << dist.error();
  auto sample = dist->sample();
  ASSERT_TRUE(sample.ok()) << sample.error();
  EXPECT_TRUE(at::allclose(*sample, at::ones({2, 4, 3, 3})));
}

// --- layout ------------------------------------------------------------------------

TEST(VaeChannelsLastTest, GroupNormStaysAccurateOnChannelsLastBfloat16) {
  // The autoencoder runs channels-last; libtorch's own bf16 group norm loses
  // the statistics of such tensors when their mean is large.
  auto generator = kivo::tensor::make_generator(3);
  // Values around 50 with a spread of 3. bfloat16 steps by 0.25 between 32 and 64, and each group
  // sums 8 × 32 × 32 = 8192 values, so an accumulator of the same type would stop growing
  // correctly long before the end.
  const Tensor x = kivo::tensor::randn({1, 64, 32, 32}, DType::F32, generator) * 3 + 50;
  GroupNorm norm{.num_groups = 8, .eps = 1e-6, .weight = at::ones({64}), .bias = at::zeros({64})};
  // The input is rounded to bfloat16 and widened again, so both sides normalise the same numbers
  // and only the arithmetic differs. This has to run before the two lines below narrow the norm's
  // own weights.
  const Tensor expected = norm.forward(x.to(at::kBFloat16).to(at::kFloat));
  norm.weight = norm.weight.to(at::kBFloat16);
  norm.bias = norm.bias.to(at::kBFloat16);
  const Tensor actual = norm.forward(x.to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast));
  EXPECT_LT((actual.to(at::kFloat) - expected).abs().max().item<double>(), 0.05);
}

// Doubling by nearest neighbour repeats each pixel twice per axis, so a 3-wide kernel meets only
// two source pixels there. The taps that fall on the same pixel can be summed beforehand, which
// gives the same result without building the larger image.
TEST(VaeDoublingConvTest, EqualsUpsamplingThenConvolving) {
  // Odd, unequal sizes put every parity at both borders; a bias and
  // channel counts that differ catch a swapped axis.
  auto generator = kivo::tensor::make_generator(11);
  // Weights are ordered output channels, input channels, height, width: 4 channels in, 6 out.
  Conv2d conv{.weight = kivo::tensor::randn({6, 4, 3, 3}, DType::F32, generator),
              .bias = kivo::tensor::randn({6}, DType::F32, generator),
              .stride = 1,
              .padding = 1,
              .packed = nullptr};
  const Tensor x = kivo::tensor::randn({2, 4, 5, 7}, DType::F32, generator);
  const Tensor expected = conv.forward(at::upsample_nearest2d(x, {10, 14}));
  const Tensor actual = DoublingConv2d::from(conv).forward(x);
  // Checked first, since the comparison and the printed difference below need equal sizes: 5×7
  // must become 10×14.
  ASSERT_EQ(actual.sizes(), expected.sizes());
  EXPECT_TRUE(at::allclose(actual, expected, 1e-5, 1e-5)) << (actual - expected).abs().max().item<double>();

  // bf16: the summed taps are rounded once more than the single ones.
  Conv2d half{.weight = conv.weight.to(at::kBFloat16),
              .bias = conv.bias->to(at::kBFloat16),
              .stride = 1,
              .padding = 1,
              .packed = nullptr};
  const Tensor x_bf16 = x.to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast);
  // Uses the rounded input but the unrounded float32 kernel and bias, so the 0.02 below covers the
  // rounding of the weights too.
  const Tensor reference = conv.forward(at::upsample_nearest2d(x_bf16.to(at::kFloat), {10, 14}));
  const Tensor reduced = DoublingConv2d::from(half).forward(x_bf16);
  EXPECT_EQ(reduced.scalar_type(), at::kBFloat16);
  EXPECT_LT(relative_error(reduced, reference), 0.02);
}

TEST(VaeChannelsLastTest, ResultsComeBackInTheStandardLayout) {
  ASSERT_TRUE(fixture().source);
  auto model = load_model("base", DType::F32);
  ASSERT_TRUE(model.ok()) << model.error();
  auto image = model->decode(stored("case.decode_even.input"));
  ASSERT_TRUE(image.ok()) << image.error();
  // The model works channels-last inside; callers must get the plain batch, channel, height, width
  // order in memory.
  EXPECT_TRUE(image->is_contiguous());
  auto dist = model->encode(stored("case.encode_even.input"));
  ASSERT_TRUE(dist.ok()) << dist.error();
  // In a channels-last tensor neighbouring pixels lie a whole set of channels apart, so the stride
  // of the width would be larger than 1.
  EXPECT_EQ(dist->mean.stride(3), 1);  // width innermost, not the channels
}

// --- refusals -----------------------------------------------------------------------

// The tensors of one fixture model, under their own names, to edit.
std::map<std::string, Tensor> model_tensors(const std::string& model) {
  std::map<std::string, Tensor> tensors;
  const std::string prefix = model + ".";
  for (const auto& info : fixture().file->tensors()) {
    // The dot in the prefix keeps a model whose name merely begins with the same letters out of
    // the map.
    if (info.name.rfind(prefix, 0) == 0) tensors[info.name.substr(prefix.size())] = stored(info.name);
  }
  return tensors;
}

TEST(VaeLoadTest, BrokenWeightFilesFailNamingTheTensor) {
  ASSERT_TRUE(fixture().source);
  const AutoEncoderKLConfig tiny = config_from_json(fixture().models.at("base"));
  struct Case {
    const char* what;
    // Changes a fresh copy of the tensors in place, so each case starts from a complete, loadable
    // model.
    std::function<void(std::map<std::string, Tensor>&)> edit;
    std::string expected;
  };
  // Each edit leaves the remaining tensors intact. The mis-shaped convolution has the right
  // channel counts and only the wrong kernel size, 1×1 for 3×3, so the whole shape must be
  // compared; its message has to list both shapes.
  const Case cases[] = {
      {"missing middle-block tensor",
       [](auto& t) { t.erase("decoder.mid_block.resnets.1.conv2.bias"); },
       "cannot find tensor decoder.mid_block.resnets.1.conv2.bias"},
      {"missing shortcut of a widening block",
       [](auto& t) { t.erase("encoder.down_blocks.1.resnets.0.conv_shortcut.weight"); },
       "cannot find tensor encoder.down_blocks.1.resnets.0.conv_shortcut.weight"},
      {"mis-shaped convolution",
       [](auto& t) { t["decoder.conv_out.weight"] = at::zeros({3, 32, 1, 1}); },
       "shape mismatch for decoder.conv_out.weight, expected [3, 32, 3, 3], got [3, 32, 1, 1]"},
      {"missing quant_conv while the configuration wants it",
       [](auto& t) { t.erase("quant_conv.weight"); },
       "cannot find tensor quant_conv.weight"},
      {"attention projection of neither shape",
       [](auto& t) { t["encoder.mid_block.attentions.0.to_v.weight"] = at::zeros({64, 32}); },
       "encoder.mid_block.attentions.0.to_v.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tensors = model_tensors("base");
    c.edit(tensors);
    auto model = AutoEncoderKL::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 3, 3, tiny);
    ASSERT_FALSE(model.ok());
    // A search within the message rather than equality, so text around the expected part may
    // change. The tensor's full dotted name has to be in it.
    EXPECT_NE(model.error().find(c.expected), std::string::npos) << model.error();
  }
}

TEST(VaeLoadTest, QuantConvolutionsAreReadOnlyWhenConfigured) {
  ASSERT_TRUE(fixture().source);
  auto tensors = model_tensors("base");
  // With the four tensors gone, loading can only succeed if none of them is asked for; the case
  // above shows that a wanted but missing quant_conv.weight is an error.
  for (const char* name : {"quant_conv.weight", "quant_conv.bias", "post_quant_conv.weight", "post_quant_conv.bias"}) {
    tensors.erase(name);
  }
  AutoEncoderKLConfig config = config_from_json(fixture().models.at("base"));
  config.use_quant_conv = false;
  config.use_post_quant_conv = false;
  auto model = AutoEncoderKL::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 3, 3, config);
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_FALSE(model->quant_conv.has_value());
  EXPECT_FALSE(model->post_quant_conv.has_value());
  // encode then splits conv_out's output directly.
  const Tensor image = stored("case.encode_even.input");
  auto dist = model->encode(image);
  ASSERT_TRUE(dist.ok()) << dist.error();
  const Tensor raw = model->encoder.forward(image);
  // The first four of the encoder's eight output channels are the mean, so with no quant_conv
  // between them they must match the encoder's own output.
  EXPECT_TRUE(at::allclose(dist->mean, raw.narrow(1, 0, 4)));
}

TEST(VaeLoadTest, ConfigurationOutsideTheLimitsIsRefused) {
  struct Case {
    const char* what;
    AutoEncoderKLConfig config;
    const char* expected;
  };
  // 36 leaves a remainder of 4 when divided by 8, while 32 passes, so each level has to be checked
  // and not just the first. Zero groups must be caught before that division is tried.
  const Case cases[] = {
      {"no level", {.block_out_channels = {}, .norm_num_groups = 8}, "at least one level"},
      {"groups do not divide a level", {.block_out_channels = {32, 36}, .norm_num_groups = 8}, "do not divide"},
      {"zero groups", {.block_out_channels = {32}, .norm_num_groups = 0}, "norm_num_groups"},
      {"zero latent channels", {.block_out_channels = {32}, .latent_channels = 0, .norm_num_groups = 8},
       "latent_channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = AutoEncoderKL::load(VarBuilder(fixture().source, DType::F32).pp("base"), 3, 3, c.config);
    ASSERT_FALSE(model.ok());
    // Comparing the message shows that the configuration itself was refused, and not that some
    // tensor was missing or had the wrong shape.
    EXPECT_NE(model.error().find(c.expected), std::string::npos) << model.error();
  }
}

TEST(VaeLoadTest, InputsOfTheWrongShapeGiveErrorValues) {
  ASSERT_TRUE(fixture().source);
  auto model = load_model("base", DType::F32);
  ASSERT_TRUE(model.ok()) << model.error();
  // A latent-like channel count given to encode, and an image-like one given to decode below. Both
  // errors must quote the shape received, so a caller who mixed up the two can see it.
  auto four_channel_image = model->encode(at::zeros({1, 4, 16, 16}));
  ASSERT_FALSE(four_channel_image.ok());
  EXPECT_NE(four_channel_image.error().find("[1, 4, 16, 16]"), std::string::npos) << four_channel_image.error();
  auto three_channel_latents = model->decode(at::zeros({1, 3, 4, 4}));
  ASSERT_FALSE(three_channel_latents.ok());
  EXPECT_NE(three_channel_latents.error().find("[1, 3, 4, 4]"), std::string::npos) << three_channel_latents.error();
  // Two dimensions only, so the shape check cannot take for granted that a channel dimension
  // exists.
  auto flat = model->decode(at::zeros({4, 4}));
  EXPECT_FALSE(flat.ok());
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion

#include "platform/tensor/group_norm.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/tensor/tensor.h"

namespace kivo::tensor {
namespace {

// The float32 result for the same (already rounded) input: libtorch's
// group_norm, then SiLU.
Tensor float32_reference(const Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias, double eps,
                         bool silu) {
  Tensor y = at::group_norm(x.to(at::kFloat).contiguous(), groups, weight.to(at::kFloat), bias.to(at::kFloat), eps);
  return silu ? at::silu(y) : y;
}

struct Case {
  const char* what;
  at::ScalarType type;
  std::vector<int64_t> shape;
  int64_t groups;
  bool channels_last;
  bool silu;
  double mean;  // added to the standard-normal input
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class GroupNormTest : public ::testing::TestWithParam<Case> {};

// Within one rounding of the reduced type of the float32 result, whatever
// the layout; the result keeps the input's type and layout.
TEST_P(GroupNormTest, MatchesFloat32WithinOneRounding) {
  const Case& c = GetParam();
  auto generator = make_generator(5);
  Tensor x = (randn(c.shape, DType::F32, generator) * 2.0 + c.mean).to(c.type);
  if (c.channels_last) x = x.contiguous(at::MemoryFormat::ChannelsLast);
  const int64_t channels = c.shape[1];
  const Tensor weight = at::linspace(0.5, 1.5, channels).to(c.type);
  const Tensor bias = at::linspace(-1.0, 1.0, channels).to(c.type);

  const Tensor y = group_norm(x, c.groups, weight, bias, 1e-6, c.silu);
  const Tensor expected = float32_reference(x, c.groups, weight, bias, 1e-6, c.silu);
  EXPECT_EQ(y.scalar_type(), c.type);
  EXPECT_EQ(y.sizes(), x.sizes());
  if (c.channels_last) EXPECT_TRUE(y.is_contiguous(at::MemoryFormat::ChannelsLast));
  else EXPECT_TRUE(y.is_contiguous());
  // bf16 keeps 8 significant bits, f16 11: one rounding is a relative 2^-8
  // (2^-11) of the value, plus float32 noise near zero.
  const double relative = c.type == at::kBFloat16 ? 1.0 / 256 : 1.0 / 2048;
  const Tensor error = (y.to(at::kFloat) - expected).abs();
  const Tensor bound = expected.abs() * relative + 1e-4;
  EXPECT_TRUE((error <= bound).all().item<bool>())
      << "largest error " << error.max().item<double>() << " over " << (error - bound).max().item<double>();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GroupNormTest,
    ::testing::Values(Case{"bf16 standard layout", at::kBFloat16, {2, 64, 24, 20}, 32, false, false, 0.0},
                      Case{"bf16 standard layout with silu", at::kBFloat16, {2, 64, 24, 20}, 32, false, true, 0.0},
                      Case{"bf16 channels-last with silu", at::kBFloat16, {2, 64, 24, 20}, 32, true, true, 0.0},
                      Case{"bf16 channels-last, large mean", at::kBFloat16, {1, 96, 33, 17}, 8, true, false, 60.0},
                      Case{"bf16 standard layout, large mean", at::kBFloat16, {1, 96, 33, 17}, 8, false, true, 60.0},
                      Case{"bf16 planes longer than a piece", at::kBFloat16, {1, 8, 130, 70}, 4, false, true, 1.0},
                      Case{"bf16 three dimensions", at::kBFloat16, {3, 12, 50}, 3, false, false, 0.0},
                      Case{"bf16 one group per channel", at::kBFloat16, {1, 16, 9, 9}, 16, true, true, 0.0},
                      Case{"f16 channels-last with silu", at::kHalf, {2, 32, 16, 16}, 8, true, true, 0.0},
                      Case{"f16 standard layout", at::kHalf, {2, 32, 16, 16}, 8, false, false, 3.0}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(GroupNormOtherInputsTest, Float32AndStridedInputsGiveLibtorchsResult) {
  auto generator = make_generator(7);
  const Tensor x = randn({2, 16, 8, 8}, DType::F32, generator);
  const Tensor weight = at::linspace(0.5, 1.5, 16);
  const Tensor bias = at::linspace(-1.0, 1.0, 16);
  // float32 is libtorch's own group norm, bit for bit.
  EXPECT_TRUE(at::equal(group_norm(x, 4, weight, bias, 1e-5, true), at::silu(at::group_norm(x, 4, weight, bias, 1e-5))));
  // A layout the kernel does not read (a transposed view) still normalises.
  const Tensor strided = x.to(at::kBFloat16).transpose(2, 3);
  const Tensor y = group_norm(strided, 4, weight, bias, 1e-5);
  const Tensor expected = float32_reference(strided, 4, weight, bias, 1e-5, false);
  EXPECT_LT((y.to(at::kFloat) - expected).abs().max().item<double>(), 0.05);
}

TEST(GroupNormOtherInputsTest, BadShapesAreErrors) {
  const Tensor x = at::zeros({1, 6, 4, 4}, at::kBFloat16);
  EXPECT_THROW(group_norm(x, 4, at::ones({6}), at::zeros({6}), 1e-5), c10::Error);  // 6 channels, 4 groups
  EXPECT_THROW(group_norm(x, 3, at::ones({4}), at::zeros({4}), 1e-5), c10::Error);  // weight of another width
  EXPECT_THROW(group_norm(at::zeros({6}, at::kBFloat16), 3, at::ones({6}), at::zeros({6}), 1e-5), c10::Error);
}

TEST(GroupNormOtherInputsTest, ConstantGroupGivesTheShift) {
  // Zero variance: the normalised value is 0, so the result is the bias.
  const Tensor x = at::full({1, 8, 5, 5}, 3.0, at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast);
  const Tensor bias = at::linspace(-1.0, 1.0, 8);
  const Tensor y = group_norm(x, 2, at::ones({8}), bias, 1e-6);
  EXPECT_TRUE(at::allclose(y.to(at::kFloat), bias.view({1, 8, 1, 1}).expand({1, 8, 5, 5}).to(at::kBFloat16).to(at::kFloat)));
}

}  // namespace
}  // namespace kivo::tensor

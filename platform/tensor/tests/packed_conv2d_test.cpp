#include "platform/tensor/packed_conv2d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace kivo::tensor {
namespace {

double max_difference(const Tensor& a, const Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

// The packed convolution against float32 math on the same bfloat16 values,
// over the kernels, strides and layouts the networks use; one layer serves
// several input sizes (its primitives differ, its weight is laid out once).
TEST(PackedConv2dTest, MatchesFloatConvolutionOverShapesAndLayouts) {
  auto generator = make_generator(3);
  struct Case {
    const char* what;
    int64_t in, out, kernel, stride, padding;
    bool bias;
    std::vector<Shape> inputs;  // [N, H, W] per call
  };
  const Case cases[] = {
      {"3x3 same size", 32, 48, 3, 1, 1, true, {{2, 9, 7}, {1, 16, 16}, {2, 4, 4}}},
      {"3x3 stride 2", 16, 16, 3, 2, 1, true, {{1, 10, 10}, {2, 7, 9}}},
      {"3x3 no padding", 16, 32, 3, 1, 0, false, {{1, 6, 5}}},
      {"1x1 shortcut", 48, 32, 1, 1, 0, true, {{2, 5, 3}}},
      {"few input channels", 4, 64, 3, 1, 1, true, {{2, 8, 8}}},
      {"few output channels", 64, 4, 3, 1, 1, true, {{1, 8, 12}}},
      {"2x2 padding 1", 24, 32, 2, 1, 1, true, {{1, 5, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double fan_in = static_cast<double>(c.in * c.kernel * c.kernel);
    const Tensor weight =
        randn({c.out, c.in, c.kernel, c.kernel}, DType::F32, generator).div(std::sqrt(fan_in)).to(at::kBFloat16);
    std::optional<Tensor> bias;
    if (c.bias) bias = randn({c.out}, DType::F32, generator).to(at::kBFloat16);
    const auto packed = PackedConv2d::pack(weight, bias, {.stride = c.stride, .padding = c.padding});
    EXPECT_EQ(packed->in_channels(), c.in);
    EXPECT_EQ(packed->out_channels(), c.out);
    EXPECT_TRUE(at::equal(packed->plain_weight(), weight));
    for (const auto& dims : c.inputs) {
      for (const bool channels_last : {true, false}) {
        SCOPED_TRACE(channels_last ? "channels-last" : "standard layout");
        Tensor x = randn({dims[0], c.in, dims[1], dims[2]}, DType::F32, generator).to(at::kBFloat16);
        if (channels_last) x = x.contiguous(at::MemoryFormat::ChannelsLast);
        const Tensor exact = at::conv2d(x.to(at::kFloat), weight.to(at::kFloat),
                                        bias ? c10::optional<Tensor>(bias->to(at::kFloat)) : c10::nullopt,
                                        {c.stride, c.stride}, {c.padding, c.padding});
        const Tensor y = packed->forward(x);
        ASSERT_EQ(y.sizes(), exact.sizes());
        EXPECT_EQ(y.scalar_type(), at::kBFloat16);
        EXPECT_EQ(y.is_contiguous(at::MemoryFormat::ChannelsLast) && !y.is_contiguous(), channels_last);
        // A float32 sum rounded once: within one bfloat16 step.
        const double scale = exact.abs().max().item<double>();
        EXPECT_LE(max_difference(y, exact), scale / 128 + 1e-6);

        // The addend joins before the rounding, whatever its layout.
        const Tensor addend = randn(exact.sizes().vec(), DType::F32, generator).to(at::kBFloat16);
        const Tensor summed = packed->forward_add(x, addend);
        const Tensor exact_sum = exact + addend.to(at::kFloat);
        EXPECT_LE(max_difference(summed, exact_sum), exact_sum.abs().max().item<double>() / 128 + 1e-6);
      }
    }
  }
}

TEST(PackedConv2dTest, FloatInputsComeBackInTheirType) {
  auto generator = make_generator(4);
  const Tensor weight = randn({8, 6, 3, 3}, DType::F32, generator).div(7.0).to(at::kBFloat16);
  const auto packed = PackedConv2d::pack(weight, std::nullopt, {.stride = 1, .padding = 1});
  const Tensor x = randn({1, 6, 5, 5}, DType::F32, generator);
  const Tensor y = packed->forward(x);
  EXPECT_EQ(y.scalar_type(), at::kFloat);
  const Tensor exact = at::conv2d(x.to(at::kBFloat16).to(at::kFloat), weight.to(at::kFloat), c10::nullopt, {1, 1}, {1, 1});
  EXPECT_LE(max_difference(y, exact), exact.abs().max().item<double>() / 128 + 1e-6);
}

TEST(PackedConv2dTest, RefusesWrongShapesAndTypes) {
  auto generator = make_generator(6);
  EXPECT_THROW(PackedConv2d::pack(randn({8, 6, 3, 3}, DType::F32, generator), std::nullopt, {}), c10::Error);
  EXPECT_THROW(PackedConv2d::pack(randn({8, 6}, DType::F32, generator).to(at::kBFloat16), std::nullopt, {}),
               c10::Error);
  const auto packed = PackedConv2d::pack(randn({8, 6, 3, 3}, DType::F32, generator).to(at::kBFloat16),
                                         randn({8}, DType::F32, generator), {.stride = 1, .padding = 0});
  EXPECT_THROW(packed->forward(randn({1, 5, 8, 8}, DType::F32, generator)), c10::Error);   // channels
  EXPECT_THROW(packed->forward(randn({1, 6, 2, 2}, DType::F32, generator)), c10::Error);   // smaller than the kernel
  EXPECT_THROW(packed->forward_add(randn({1, 6, 8, 8}, DType::F32, generator), randn({1, 8, 8, 8}, DType::F32, generator)),
               c10::Error);  // addend of another shape
}

// Threads calling one layer at once, with shapes new to it, each get their
// own primitive and scratch memory.
TEST(PackedConv2dTest, ConcurrentCallsAgree) {
  auto generator = make_generator(8);
  const Tensor weight = randn({16, 16, 3, 3}, DType::F32, generator).div(12.0).to(at::kBFloat16);
  const auto packed = PackedConv2d::pack(weight, std::nullopt, {.stride = 1, .padding = 1});
  std::vector<Tensor> inputs, expected;
  for (int64_t side = 4; side < 12; ++side) {
    inputs.push_back(randn({1, 16, side, side}, DType::F32, generator).to(at::kBFloat16));
  }
  for (const auto& x : inputs) expected.push_back(packed->forward(x));
  std::vector<Tensor> results(inputs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < inputs.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = packed->forward(inputs[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_TRUE(at::equal(results[i], expected[i])) << i;
}

}  // namespace
}  // namespace kivo::tensor

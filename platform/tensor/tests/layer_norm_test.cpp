#include "platform/tensor/layer_norm.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <string>

#include "platform/tensor/tensor.h"

namespace kivo::tensor {
namespace {

// The bfloat16 kernel against float32 math on the same bfloat16 values,
// rounded once: widths shorter than a vector, odd and network-sized, rows
// far from zero mean (a one-pass variance would lose them), one and several
// threads.
TEST(LayerNormTest, BFloat16RowsMatchFloat32MathRoundedOnce) {
  auto generator = make_generator(12);
  struct Case {
    const char* what;
    Shape shape;
    double offset;
  };
  const Case cases[] = {
      {"one wide", {3, 1}, 0.0},
      {"seven wide", {5, 7}, 0.0},
      {"tokens of 640", {2, 97, 640}, 0.0},
      {"odd width, far from zero", {33, 1283}, 300.0},
  };
  const int threads = at::get_num_threads();
  for (const int used : {1, 4}) {
    at::set_num_threads(used);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(used) + " threads");
      const Tensor x = randn(c.shape, DType::F32, generator).add(c.offset).to(at::kBFloat16);
      const int64_t width = c.shape.back();
      const Tensor weight = randn({width}, DType::F32, generator).to(at::kBFloat16);
      const Tensor bias = randn({width}, DType::F32, generator).to(at::kBFloat16);
      const Tensor y = layer_norm(x, weight, bias, 1e-5);
      ASSERT_EQ(y.sizes(), x.sizes());
      EXPECT_EQ(y.scalar_type(), at::kBFloat16);
      const Tensor exact = at::layer_norm(x.to(at::kFloat), {width}, weight.to(at::kFloat), bias.to(at::kFloat), 1e-5);
      // One rounding of a float32 result: half a bfloat16 step, plus float32 noise.
      const Tensor error = (y.to(at::kFloat) - exact).abs();
      EXPECT_TRUE((error <= exact.abs() / 256 + 1e-4).all().item<bool>()) << error.max().item<float>();
    }
  }
  at::set_num_threads(threads);
  // Other types are libtorch's own.
  const Tensor x32 = randn({4, 9}, DType::F32, generator);
  const Tensor w = at::ones({9}), b = at::zeros({9});
  EXPECT_TRUE(at::equal(layer_norm(x32, w, b, 1e-6), at::layer_norm(x32, {9}, w, b, 1e-6)));
  EXPECT_THROW(layer_norm(x32, at::ones({8}), at::zeros({8}), 1e-6), c10::Error);
}

}  // namespace
}  // namespace kivo::tensor

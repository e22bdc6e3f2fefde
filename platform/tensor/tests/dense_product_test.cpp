#include "platform/tensor/dense_product.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace kivo::tensor {
namespace {

Tensor reference(const Tensor& x, const Tensor& w, const std::optional<Tensor>& b) {
  const Tensor y = at::linear(x.to(at::kDouble), w.to(at::kDouble));
  return b ? y + b->to(at::kDouble) : y;
}

// The oneDNN float32 product against float64 math over the layouts the
// encoders feed it; the shapes and types always match at::linear's.
TEST(DenseLinearTest, MatchesFloat64OverLayouts) {
  auto generator = make_generator(11);
  struct Case {
    const char* what;
    Shape input;
    int64_t out;
    bool bias;
    bool strided;  // input rows that are not contiguous
  };
  const Case cases[] = {
      {"tokens with bias", {2, 77, 96}, 160, true, false},
      {"matrix without bias", {300, 64}, 48, false, false},
      {"one row", {1, 96}, 40, true, false},
      {"one vector", {96}, 24, true, false},
      {"strided rows", {96, 33}, 56, true, true},
      {"wide output", {2, 40, 32}, 1280, true, false},
      {"no rows", {0, 32}, 16, true, false},
      {"many rows", {1100, 64}, 200, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tensor x = randn(c.input, DType::F32, generator);
    if (c.strided) x = x.t();
    const int64_t in = x.size(-1);
    const Tensor w = randn({c.out, in}, DType::F32, generator);
    const std::optional<Tensor> b = c.bias ? std::optional<Tensor>(randn({c.out}, DType::F32, generator))
                                           : std::nullopt;
    const Tensor y = dense_linear(x, w, b);
    const Tensor expected = reference(x, w, b);
    ASSERT_EQ(y.sizes(), expected.sizes());
    EXPECT_EQ(y.scalar_type(), at::kFloat);
    if (y.numel() > 0) {
      EXPECT_LT((y.to(at::kDouble) - expected).abs().max().item<double>(), 1e-4 * std::sqrt(double(in)));
    }
  }
}

// An undefined bias is no bias; other types and calls from inside a parallel
// region take libtorch's own product and give exactly its result.
TEST(DenseLinearTest, FallsBackWhereOneDnnIsNotUsed) {
  auto generator = make_generator(12);
  const Tensor x = randn({5, 24}, DType::F32, generator);
  const Tensor w = randn({8, 24}, DType::F32, generator);
  EXPECT_TRUE(at::allclose(dense_linear(x, w, Tensor()), at::linear(x, w), 1e-5, 1e-5));

  const Tensor xb = x.to(at::kBFloat16), wb = w.to(at::kBFloat16);
  EXPECT_TRUE(at::equal(dense_linear(xb, wb), at::linear(xb, wb)));

  const int threads = at::get_num_threads();
  at::set_num_threads(std::max(2, threads));
  std::vector<Tensor> inside(2);
  at::parallel_for(0, 2, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) inside[i] = at::in_parallel_region() ? dense_linear(x, w) : Tensor();
  });
  at::set_num_threads(threads);
  const Tensor expected = at::linear(x, w);
  for (const Tensor& result : inside) {
    if (result.defined()) {
      EXPECT_TRUE(at::equal(result, expected));
    }
  }
}

// Few rows and long sums, as a text encoder's products have: the bytes do
// not change with the thread count (on every CPU this runs as).
TEST(DenseLinearTest, RepeatsWhateverTheThreadCount) {
  auto generator = make_generator(13);
  const int threads = at::get_num_threads();
  struct Case {
    Shape input;
    int64_t out;
  };
  for (const Case& c : {Case{{1, 4096}, 256}, Case{{7, 2048}, 200}, Case{{77, 768}, 256}, Case{{5, 4096}, 40},
                        Case{{1030, 512}, 72}}) {
    const Tensor x = randn(c.input, DType::F32, generator);
    const Tensor w = randn({c.out, c.input[1]}, DType::F32, generator);
    const Tensor b = randn({c.out}, DType::F32, generator);
    at::set_num_threads(1);
    const Tensor once = dense_linear(x, w, b);
    for (int count : {2, 3, 8}) {
      at::set_num_threads(count);
      EXPECT_TRUE(at::equal(dense_linear(x, w, b), once))
          << c.input[0] << "x" << c.input[1] << " to " << c.out << ", " << count << " threads";
      EXPECT_EQ(at::get_num_threads(), count) << "the caller keeps its threads";
    }
  }
  at::set_num_threads(threads);
}

}  // namespace
}  // namespace kivo::tensor

// Shared helpers of the UNet tests: the python3-torch reference fixtures
// (made at test time by tools/sdxl/unet_*_fixture.py), weight builders over
// them and tensor comparisons.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/tensor/safetensors.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/testing/reference_fixture.h"
#include "platform/tensor/var_builder.h"
#include "platform/tensor/weight_source.h"

namespace kivo_core::models::stable_diffusion::testing {

using kivo::tensor::DType;
using kivo::tensor::Tensor;
using kivo::tensor::VarBuilder;
using kivo::tensor::WeightSource;

// The weight source over a fixture file, opened once per test program.
inline std::shared_ptr<const WeightSource> fixture_source(const std::string& script) {
  auto path = kivo::fixtures::reference_file(script);
  if (!path) {
    ADD_FAILURE() << path.error();
    return nullptr;
  }
  auto source = WeightSource::open(*path);
  if (!source) {
    ADD_FAILURE() << source.error();
    return nullptr;
  }
  return *source;
}

inline std::shared_ptr<const WeightSource> blocks_fixture() {
  static auto source = fixture_source("tools/sdxl/unet_blocks_fixture.py");
  return source;
}

inline std::shared_ptr<const WeightSource> model_fixture() {
  static auto source = fixture_source("tools/sdxl/unet_model_fixture.py");
  return source;
}

// One fixture tensor, float32.
inline Tensor fixture_tensor(const std::shared_ptr<const WeightSource>& source, const std::string& name) {
  if (!source) return Tensor();
  auto tensor = source->load(name, DType::F32);
  EXPECT_TRUE(tensor.ok()) << (tensor.ok() ? "" : tensor.error());
  return tensor.ok() ? *tensor : Tensor();
}

// max |a − b| / max(max |b|, 1e-12): differences relative to the
// reference's scale, so one tolerance serves outputs of any magnitude.
inline double relative_difference(const Tensor& actual, const Tensor& expected) {
  const Tensor a = actual.to(at::kDouble), e = expected.to(at::kDouble);
  const double scale = std::max(e.abs().max().item<double>(), 1e-12);
  return (a - e).abs().max().item<double>() / scale;
}

// Float32 results agree with the reference up to summation order.
constexpr double kF32Tolerance = 2e-5;
// A bfloat16 computation (8-bit mantissa) through a few layers.
constexpr double kBf16Tolerance = 5e-2;

#define EXPECT_CLOSE(actual, expected, tolerance)                                                                  \
  do {                                                                                                             \
    const auto& expect_close_a = (actual);                                                                         \
    const auto& expect_close_e = (expected);                                                                       \
    ASSERT_EQ(expect_close_a.sizes(), expect_close_e.sizes());                                                     \
    EXPECT_LE(::kivo_core::models::stable_diffusion::testing::relative_difference(expect_close_a, expect_close_e), \
              (tolerance));                                                                                        \
  } while (0)

}  // namespace kivo_core::models::stable_diffusion::testing

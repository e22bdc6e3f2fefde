// bfloat16 linear layers of the MMDiT on oneDNN, for weights that stay as
// stored. A layer's weight is rounded to bfloat16 once per forward of that
// layer when stored otherwise, used for every product of that forward and
// then dropped, so the model keeps one copy of its weights: the mapped file.
// oneDNN reads the plain weight (laying it out in its blocked form as it
// goes costs less than a separate reorder pass). Products accumulate in float32 and
// finish the layer in float32 before one rounding to bfloat16: the bias, and
// optionally the tanh GELU of the MLP or the gated residual x + gate·y of
// the blocks. Outputs may be written into rows of a wider tensor (the joint
// q/k/v of both streams).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/tensor/tensor.h"

namespace kivo_core::models::mmdit {

using kivo::tensor::Tensor;

class FusedLinear {
 public:
  // weight [out, in] and bias [out] of any float type.
  static FusedLinear prepare(const Tensor& weight, const Tensor& bias);

  int64_t in_features() const { return in_; }
  int64_t out_features() const { return out_; }

  // rows [M, in] bfloat16 (unit column stride, any row stride) → out [M, out]
  // bfloat16 (unit column stride, any row stride), written in place.
  void forward_into(const Tensor& rows, const Tensor& out) const;
  // The same with gelu_tanh(x·Wᵀ + b).
  void gelu_into(const Tensor& rows, const Tensor& out) const;
  // out = residual + gate·(x·Wᵀ + b): gate [out] float32 contiguous,
  // residual [M, out] bfloat16 (unit column stride).
  void gated_residual_into(const Tensor& rows, const Tensor& gate, const Tensor& residual, const Tensor& out) const;

 private:
  enum class Epilogue { kNone, kGelu, kGatedResidual };
  void run(const Tensor& rows, const Tensor& out, Epilogue epilogue, const Tensor* gate,
           const Tensor* residual) const;

  int64_t in_ = 0;
  int64_t out_ = 0;
  Tensor weights_;  // [out, in] bfloat16, contiguous
  Tensor bias_;    // [1, out] bfloat16
  std::shared_ptr<const void> weights_desc_;
};

}  // namespace kivo_core::models::mmdit

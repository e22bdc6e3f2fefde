// Linear layers y = x·Wᵀ + b over weights kept as stored and converted at
// use, so that a model keeps one copy of its weights: the mapped file.
//
// StoredLinear converts the weight (and bias) to the activations' type, or
// to a type the caller names, on every product. FusedLinear is the bfloat16
// form on oneDNN for a run of products over rows: the weight is rounded to
// bfloat16 once per run (oneDNN reads the plain weight; laying it out in its
// blocked form as it goes costs less than a separate reorder pass), products
// accumulate in float32 and finish in float32 before one rounding: the bias,
// and optionally the tanh GELU or the gated residual x + gate·y. Outputs may
// be written into rows of a wider tensor.
//
// PackedLinear (linear.h) is the other policy: a packed copy made once.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/result.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/var_builder.h"

namespace kivo::tensor {

class FusedLinear;

struct StoredLinear {
  Tensor weight;  // [out, in], as stored
  Tensor bias;    // [out], or undefined

  // "weight" [out, in] and, when `with_bias`, "bias" [out] of `vb`.
  static Result<StoredLinear> load(const VarBuilder& vb, int64_t in_features, int64_t out_features,
                                   bool with_bias = true);

  // In x's type: the weight and bias are converted to it.
  Tensor forward(const Tensor& x) const;
  // In `type`: x, the weight and the bias are converted to it.
  Tensor forward_as(const Tensor& x, at::ScalarType type) const;
  // The bfloat16 form for a run of products; needs the bias.
  FusedLinear fused() const;
};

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
  Tensor bias_;     // [1, out] bfloat16
  std::shared_ptr<const void> weights_desc_;
};

}  // namespace kivo::tensor

// The element-wise steps of a Z-Image transformer block, each in one pass
// over its rows instead of a chain of libtorch operations with float32
// copies in between: RMS norms with the block's modulation folded in, the
// gated residual add after the sandwich norm, the q/k head norms with the
// rotary turn, and SwiGLU. Statistics and arithmetic run in float32; each
// result is rounded once to the tensors' element type (bfloat16 or float32;
// other float types go through float32 copies).
// Rows are shared out to the intra-op threads. Shape and type mismatches
// throw c10::Error like any libtorch operation.
#pragma once

#include <cstdint>

#include "platform/tensor/tensor.h"

namespace kivo::models::z_image {

using kivo::tensor::Tensor;

// x (B, ..., D), its last axis contiguous: x / rms(x) · weight, times
// scale[b] (B, D) for rows of batch entry b when scale is defined.
// weight (D) of any float type; scale float32 or any float type.
Tensor rms_norm_scaled(const Tensor& x, const Tensor& weight, double eps, const Tensor& scale);

// x += gate[b] · y / rms(y) · weight, in place; x and y (B, ..., D) of one
// shape and type, x contiguous; without a gate the norm is added as is.
void add_gated_rms_norm_(Tensor& x, const Tensor& y, const Tensor& weight, double eps, const Tensor& gate);

// t (B, L, H·d), contiguous: each head of each token divided by its RMS and
// multiplied by weight (d) when weight is defined, then each pair (x0, x1)
// turned by the angle whose cosine and sine are cos[l, i], sin[l, i]
// (L, d/2), in place.
void norm_rotate_heads_(Tensor& t, int64_t heads, const Tensor& weight, double eps, const Tensor& cos,
                        const Tensor& sin);

// silu(a) · b for a and b of one shape and type, last axes contiguous.
Tensor swiglu(const Tensor& a, const Tensor& b);

}  // namespace kivo::models::z_image

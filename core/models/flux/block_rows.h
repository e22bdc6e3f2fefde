// Row passes of the FLUX blocks' fast paths: float32 arithmetic inside, one
// read and one write of the tokens each, on the intra-op threads.
#pragma once

#include <cstdint>

#include "platform/tensor/tensor.h"

namespace kivo_core::models::flux {

using kivo::tensor::Tensor;

// One row of layer_norm(x) · (1 + scale) + shift (eps 1e-6), float32.
void modulated_norm_row(const float* x, int64_t n, const float* shift, const float* scale, float* out);

// x [N, H] float32 (contiguous) → its modulated layer norm [N, H] in
// bfloat16; shift and scale float32 [H].
Tensor modulated_norm_bf16(const Tensor& x, const Tensor& shift, const Tensor& scale);

// out = residual + gate · y: residual and out [N, H] float32 (contiguous,
// out may be residual), gate float32 [H], y [N, H] bfloat16 with unit
// column stride.
void gated_add_into(const Tensor& residual, const Tensor& gate, const Tensor& y, const Tensor& out);

}  // namespace kivo_core::models::flux

// Row passes of the MMDiT's bfloat16 path, each one read and one write of
// its tokens with float32 arithmetic inside: the parameter-free layer norm
// fused with `modulate`, and the per-head RMS norm of q and k applied in
// place where the projection wrote them.
#pragma once

#include <cstdint>

#include "platform/tensor/tensor.h"

namespace kivo_core::models::mmdit {

using kivo::tensor::Tensor;

// x [B, L, D] bfloat16 → layer_norm(x)·scale1[b] + shift[b] in bfloat16,
// with scale1 = 1 + scale and shift float32 [B, D] (contiguous rows).
Tensor layer_norm_modulate(const Tensor& x, const Tensor& shift, const Tensor& scale1, double eps);

// rows [B, L, W] bfloat16 with unit column stride, W a multiple of the
// weight's width d: each run of d values becomes x / sqrt(mean(x²) + eps) ·
// weight, in place. weight float32 [d].
void rms_norm_heads_(const Tensor& rows, const Tensor& weight, double eps);

}  // namespace kivo_core::models::mmdit

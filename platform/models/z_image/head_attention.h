// Attention over token-major bfloat16 projections, one head per task, for
// the Z-Image blocks (long sequences, no mask): softmax(q·kᵀ·scale)·v.
//
// A task lays its head's keys and values out once in the blocked form
// oneDNN's bfloat16 products read fastest, then runs the query blocks of
// the head against them: score product, float32 softmax rounded to
// bfloat16, value product. The generic token-major attention hands the
// products strided keys and values, which they lay out anew for every query
// block. Scores live in one block per thread (query block × keys), so memory
// stays bounded at any sequence length. Products accumulate in float32 with
// bfloat16 scores, as the generic path computes them.
#pragma once

#include <cstdint>

#include "platform/tensor/tensor.h"

namespace kivo::models::z_image {

using kivo::tensor::Tensor;

// q [B, T, H·d], k [B, S, H·d], v [B, S, H·d], bfloat16, heads side by side
// in the last axis (rows may be strided, elements contiguous); returns
// [B, T, H·d] bfloat16. Other types or shapes throw c10::Error.
Tensor head_attention(const Tensor& q, const Tensor& k, const Tensor& v, int64_t heads, double scale);

}  // namespace kivo::models::z_image

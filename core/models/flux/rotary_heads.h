// The step between a FLUX block's fused q/k/v projection and its attention,
// in one pass over the projection: split it into heads, normalise q and k by
// their root mean square (eps 1e-6, times the learnt scales), rotate them
// with the rotary table, and write q, k and v straight into the
// (B, H, N, D) buffers the attention reads. Text and image tokens of a
// double block land at their offsets in one buffer, so no concatenation
// follows. The arithmetic is float32 (as the separate steps compute it); the
// results are stored once in the buffers' element type.
#pragma once

#include <cstdint>

#include "platform/tensor/tensor.h"

namespace kivo_core::models::flux {

using kivo::tensor::Tensor;

// qkv (B, N, 3·H·D), bfloat16 or float32, its last axis contiguous (a
// narrowed view of a wider projection is fine): for each token the q, k and
// v heads one after the other. q_scale, k_scale float32 (D). pe the rotary
// table (B or 1, 1, N_total, D/2, 2, 2) float32. q, k, v (B, H, N_total, D)
// contiguous, all of qkv's element type or bfloat16 for a float32 qkv; tokens [offset, offset + N) are
// written, the token at offset + n rotated by pe's row offset + n. Shape
// mismatches throw like a libtorch operation.
void split_heads_rope_into(const Tensor& qkv, const Tensor& q_scale, const Tensor& k_scale, const Tensor& pe,
                           int64_t offset, Tensor& q, Tensor& k, Tensor& v);

}  // namespace kivo_core::models::flux

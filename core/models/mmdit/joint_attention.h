// The MMDiT's bfloat16 attention: softmax(q·kᵀ·scale)·v over token-major
// q [B, T, H·d], k and v [B, S, H·d] (rows may be strided slices of a wider
// projection, columns contiguous), returned as [B, T, H·d] bfloat16.
//
// The heads are first gathered into dense head-major copies, so that every
// product runs on oneDNN's fastest bfloat16 kernels (strided operands fall
// back to slower ones). Each task is one query block of one head, sized to
// stay in a core's cache: its score product (float32 accumulation, the
// scale applied before one rounding), its softmax (oneDNN's, float32 inside)
// and its value product run on one thread, and the intra-op threads share
// the tasks. Score memory stays one block per thread whatever the size.
#pragma once

#include <cstdint>

#include "platform/tensor/tensor.h"

namespace kivo_core::models::mmdit {

using kivo::tensor::Tensor;

// Throws c10::Error on other types or shapes.
Tensor joint_attention_bf16(const Tensor& q, const Tensor& k, const Tensor& v, int64_t heads, double scale);

}  // namespace kivo_core::models::mmdit

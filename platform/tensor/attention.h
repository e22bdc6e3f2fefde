// Scaled dot-product attention computed in blocks so the score memory stays
// bounded whatever the token count: softmax(q · kᵀ·scale + bias) · v.
//
// bfloat16 inputs take the fast path. Where the CPU has AVX-512 BF16 that is
// the fused kernel (fused_attention.h): bfloat16 products with float32
// accumulation, an online float32 softmax over key blocks, no score matrix
// in memory. Elsewhere both products run in bfloat16 on oneDNN with float32
// accumulation (as the reference network computes them on the CPU), and the
// softmax of each score block runs in float32 (scale and bias applied
// there) before its probabilities are rounded back to bfloat16 for the
// value product; its blocks are query ranges of one head sized to stay in a
// core's cache, shared out to the intra-op threads. Every other type runs in
// float32 throughout (the reference the fast path is checked against). The
// result comes back in the query's element type. Shape errors throw
// c10::Error like any libtorch operation.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/tensor/tensor.h"

namespace kivo::tensor {

// Which computation serves the bfloat16 path: the fused kernel where the
// CPU has AVX-512 BF16 (else the oneDNN products), or the oneDNN products
// always (the comparison of tests and benchmarks).
enum class AttentionKernel { Best, Products };

struct AttentionOptions {
  // Upper bound of the scores of one block (in the score type: 2 bytes per
  // score on the oneDNN bfloat16 path, 4 otherwise). That path keeps its
  // blocks to about a core's cache below that and holds one per thread; the
  // fused kernel's blocks are fixed and small.
  int64_t score_budget_bytes = int64_t{256} << 20;
  // Queries per block; 0 derives it from the budget.
  int64_t query_block = 0;
  // Additive score bias (a causal or padding mask with large negative
  // entries), broadcastable to [B, H, T, S] for rank-4 inputs or [N, T, S]
  // for rank-3 ones; added in float32 before the softmax.
  std::optional<Tensor> bias;
  AttentionKernel kernel = AttentionKernel::Best;
};

// q [B, H, T, d] or [N, T, d]; k [.., S, d]; v [.., S, dv] with the same
// leading dimensions. Returns [.., T, dv] in q's element type. The keys are
// scaled before the product (keyᵀ × scale), as the networks define it.
Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                 const AttentionOptions& options = {});

// The same over token-major projections, as linear layers give them: q
// [B, T, H·d], k [B, S, H·d], v [B, S, H·dv], heads side by side in the last
// axis; returns [B, T, H·dv] with the heads side by side again. The
// bfloat16 path reads each head where it lies and writes it in place, with
// no head-major copies; rows may be strided (a slice of a wider
// projection) as long as their elements are contiguous. A bias broadcasts
// to [B, H, T, S].
Tensor attention_tokens(const Tensor& q, const Tensor& k, const Tensor& v, int64_t heads, double scale,
                        const AttentionOptions& options = {});

// The same product with the whole score matrix at once, in float32: the
// reference both paths are checked against, and the baseline of the
// benchmarks.
Tensor attention_whole(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                       const std::optional<Tensor>& bias = std::nullopt);

}  // namespace kivo::tensor

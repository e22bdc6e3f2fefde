// The MMDiT's projection layers and attention: linear layers that keep their
// weights as stored (a 16 GB checkpoint stays mapped: stored_linear.h), the
// parameter-free layer norm, the per-head RMS
// norm, `modulate`, the MLP, the fused q/k/v projections and the (joint)
// attention over them. Norm statistics and the softmax run in float32
// whatever the activations' type. Forward passes throw c10::Error on a shape
// mismatch like any libtorch operation.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "platform/tensor/stored_linear.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/var_builder.h"

namespace kivo_core::models::mmdit {

using kivo::Result;
using kivo::tensor::StoredLinear;
using kivo::tensor::Tensor;
using kivo::tensor::VarBuilder;

// Over the last axis: x / sqrt(mean(x²) + 1e-6) · weight.
struct RmsNorm {
  Tensor weight;

  static Result<RmsNorm> load(const VarBuilder& vb, int64_t width);
  Tensor forward(const Tensor& x) const;
};

// Layer norm over the last axis with eps 1e-6 and no scale or shift.
struct LayerNormNoAffine {
  double eps = 1e-6;
  Tensor forward(const Tensor& x) const;
};

// shift + x·(scale + 1), shift and scale (B, D) broadcast over the tokens.
Tensor modulate(const Tensor& x, const Tensor& shift, const Tensor& scale);

struct Mlp {
  StoredLinear fc1;
  StoredLinear fc2;

  static Result<Mlp> load(const VarBuilder& vb, int64_t in_features, int64_t hidden_features);
  Tensor forward(const Tensor& x) const;  // fc2(gelu_tanh(fc1(x)))
};

// q and k (B, L, D) with the heads in the last axis; v (B, L, H, d).
struct Qkv {
  Tensor q;
  Tensor k;
  Tensor v;
};

Qkv split_qkv(const Tensor& qkv, int64_t head_dim);

struct QkvOnlyAttnProjections {
  StoredLinear qkv;
  int64_t head_dim = 0;

  static Result<QkvOnlyAttnProjections> load(const VarBuilder& vb, int64_t dim, int64_t num_heads);
  Qkv pre_attention(const Tensor& x) const;
};

struct AttnProjections {
  StoredLinear qkv;
  StoredLinear proj;
  int64_t head_dim = 0;
  // Present together: exactly when the source holds "ln_k.weight".
  std::optional<RmsNorm> ln_q;
  std::optional<RmsNorm> ln_k;

  static Result<AttnProjections> load(const VarBuilder& vb, int64_t dim, int64_t num_heads);
  Qkv pre_attention(const Tensor& x) const;
};

// softmax(q·kᵀ/√d)·v over every token of the Qkv; (B, L, D). Scores are
// formed in query blocks of bounded size, in float32 for the softmax.
Tensor attn(const Qkv& qkv, int64_t num_heads);

// Attention over the context tokens followed by the image tokens; returns
// (context part, image part).
std::pair<Tensor, Tensor> joint_attn(const Qkv& context, const Qkv& x, int64_t num_heads);

}  // namespace kivo_core::models::mmdit

#include "core/models/mmdit/projections.h"

#include <cmath>

#include "platform/tensor/attention.h"

namespace kivo_core::models::mmdit {

Result<RmsNorm> RmsNorm::load(const VarBuilder& vb, int64_t width) {
  auto weight = vb.get({width}, "weight");
  if (!weight) return kivo::Error{weight.error()};
  return RmsNorm{std::move(*weight)};
}

Tensor RmsNorm::forward(const Tensor& x) const {
  const Tensor x32 = x.to(at::kFloat);
  const Tensor normed = x32 * at::rsqrt(x32.square().mean(-1, /*keepdim=*/true) + 1e-6);
  return (normed * weight.to(at::kFloat)).to(x.scalar_type());
}

Tensor LayerNormNoAffine::forward(const Tensor& x) const {
  const int64_t width = x.size(-1);
  return at::layer_norm(x.to(at::kFloat), {width}, {}, {}, eps).to(x.scalar_type());
}

Tensor modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  return shift.unsqueeze(1) + x * (scale.unsqueeze(1) + 1);
}

Result<Mlp> Mlp::load(const VarBuilder& vb, int64_t in_features, int64_t hidden_features) {
  auto fc1 = StoredLinear::load(vb.pp("fc1"), in_features, hidden_features);
  if (!fc1) return kivo::Error{fc1.error()};
  auto fc2 = StoredLinear::load(vb.pp("fc2"), hidden_features, in_features);
  if (!fc2) return kivo::Error{fc2.error()};
  return Mlp{std::move(*fc1), std::move(*fc2)};
}

Tensor Mlp::forward(const Tensor& x) const { return fc2.forward(at::gelu(fc1.forward(x), "tanh")); }

Qkv split_qkv(const Tensor& qkv, int64_t head_dim) {
  const int64_t b = qkv.size(0), l = qkv.size(1), width = qkv.size(2) / 3;
  const Tensor parts = qkv.view({b, l, 3, -1, head_dim});
  return Qkv{parts.select(2, 0).reshape({b, l, width}), parts.select(2, 1).reshape({b, l, width}),
             parts.select(2, 2)};
}

Result<QkvOnlyAttnProjections> QkvOnlyAttnProjections::load(const VarBuilder& vb, int64_t dim, int64_t num_heads) {
  auto qkv = StoredLinear::load(vb.pp("qkv"), dim, 3 * dim);
  if (!qkv) return kivo::Error{qkv.error()};
  return QkvOnlyAttnProjections{std::move(*qkv), dim / num_heads};
}

Qkv QkvOnlyAttnProjections::pre_attention(const Tensor& x) const { return split_qkv(qkv.forward(x), head_dim); }

Result<AttnProjections> AttnProjections::load(const VarBuilder& vb, int64_t dim, int64_t num_heads) {
  AttnProjections p;
  p.head_dim = dim / num_heads;
  auto qkv = StoredLinear::load(vb.pp("qkv"), dim, 3 * dim);
  if (!qkv) return kivo::Error{qkv.error()};
  p.qkv = std::move(*qkv);
  auto proj = StoredLinear::load(vb.pp("proj"), dim, dim);
  if (!proj) return kivo::Error{proj.error()};
  p.proj = std::move(*proj);
  if (vb.contains("ln_k.weight")) {
    auto ln_k = RmsNorm::load(vb.pp("ln_k"), p.head_dim);
    if (!ln_k) return kivo::Error{ln_k.error()};
    auto ln_q = RmsNorm::load(vb.pp("ln_q"), p.head_dim);
    if (!ln_q) return kivo::Error{ln_q.error()};
    p.ln_k = std::move(*ln_k);
    p.ln_q = std::move(*ln_q);
  }
  return p;
}

Qkv AttnProjections::pre_attention(const Tensor& x) const {
  Qkv out = split_qkv(qkv.forward(x), head_dim);
  if (ln_q) {
    const auto sizes = out.q.sizes().vec();
    out.q = ln_q->forward(out.q.view({sizes[0], sizes[1], -1, head_dim})).view(sizes);
    out.k = ln_k->forward(out.k.view({sizes[0], sizes[1], -1, head_dim})).view(sizes);
  }
  return out;
}

Tensor attn(const Qkv& qkv, int64_t num_heads) {
  const int64_t b = qkv.q.size(0), l = qkv.q.size(1);
  // (B, L, H, d) → (B, H, L, d); the attention reads the strided views.
  const Tensor q = qkv.q.view({b, l, num_heads, -1}).transpose(1, 2);
  const Tensor k = qkv.k.view({b, l, num_heads, -1}).transpose(1, 2);
  const Tensor v = qkv.v.transpose(1, 2);
  const int64_t d = q.size(-1);
  const double scale = static_cast<double>(static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))));
  const Tensor out = kivo::tensor::attention(q, k, v, scale);
  return out.transpose(1, 2).reshape({b, l, num_heads * d});
}

std::pair<Tensor, Tensor> joint_attn(const Qkv& context, const Qkv& x, int64_t num_heads) {
  const int64_t lc = context.q.size(1);
  const Qkv joined{at::cat({context.q, x.q}, 1), at::cat({context.k, x.k}, 1), at::cat({context.v, x.v}, 1)};
  const Tensor out = attn(joined, num_heads);
  return {out.narrow(1, 0, lc), out.narrow(1, lc, out.size(1) - lc)};
}

}  // namespace kivo_core::models::mmdit

#include "core/models/mmdit/blocks.h"

#include <cmath>
#include <vector>

#include "core/models/mmdit/row_kernels.h"
#include "platform/tensor/attention.h"
#include "platform/tensor/stored_linear.h"

namespace kivo_core::models::mmdit {
namespace {

using kivo::tensor::FusedLinear;

std::vector<Tensor> modulation(const StoredLinear& head, const Tensor& c, int64_t chunks) {
  return head.forward(at::silu(c)).chunk(chunks, /*dim=*/1);
}

// x + y·gate, the gate (B, D) broadcast over the tokens.
Tensor gated_add(const Tensor& x, const Tensor& y, const Tensor& gate) { return x + y * gate.unsqueeze(1); }

// --- the bfloat16 path ---------------------------------------------------------

constexpr double kNormEps = 1e-6;

bool all_bf16(const Tensor& a, const Tensor& b, const Tensor& c) {
  return a.scalar_type() == at::kBFloat16 && b.scalar_type() == at::kBFloat16 && c.scalar_type() == at::kBFloat16;
}

// The modulation vectors in float32, [B, chunks, D]: chunk i of batch
// element b is the contiguous row m[b][i].
Tensor modulation_f32(const StoredLinear& head, const Tensor& c, int64_t chunks) {
  return head.forward(at::silu(c)).to(at::kFloat).contiguous().view({c.size(0), chunks, -1});
}

// layer_norm(x)·(1 + scale) + shift with shift and scale chunks of m.
Tensor norm_modulate(const Tensor& x, const Tensor& m, int64_t shift, int64_t scale) {
  return layer_norm_modulate(x, m.select(1, shift), m.select(1, scale) + 1.0, kNormEps);
}

// q/k/v of `normed` [B, L, D] into rows [offset, offset + L) of `out`
// [B, S, 3D], q and k normed per head where the layer has norms.
void project_qkv(const StoredLinear& qkv, const RmsNorm* ln_q, const RmsNorm* ln_k, const Tensor& normed,
                 const Tensor& out, int64_t offset) {
  const int64_t batch = normed.size(0), tokens = normed.size(1), width = normed.size(2);
  const FusedLinear layer = qkv.fused();
  for (int64_t b = 0; b < batch; ++b) layer.forward_into(normed[b], out[b].narrow(0, offset, tokens));
  if (ln_q) {
    const Tensor rows = out.narrow(1, offset, tokens);
    rms_norm_heads_(rows.narrow(2, 0, width), ln_q->weight, kNormEps);
    rms_norm_heads_(rows.narrow(2, width, width), ln_k->weight, kNormEps);
  }
}

// residual + gate·proj(a), one product per batch element (each has its own gate).
Tensor gated_projection(const StoredLinear& proj, const Tensor& a, const Tensor& residual_in, const Tensor& m,
                        int64_t gate) {
  const FusedLinear layer = proj.fused();
  const Tensor residual = residual_in.contiguous();
  Tensor out = at::empty_like(residual);
  for (int64_t b = 0; b < residual.size(0); ++b) {
    layer.gated_residual_into(a[b], m[b][gate], residual[b], out[b]);
  }
  return out;
}

// x + gate·fc2(gelu_tanh(fc1(layer_norm(x)·(1 + scale) + shift))).
Tensor gated_mlp(const Mlp& mlp, const Tensor& x, const Tensor& m, int64_t shift, int64_t scale, int64_t gate) {
  const int64_t batch = x.size(0), tokens = x.size(1), width = x.size(2);
  Tensor hidden;
  {
    const Tensor h = norm_modulate(x, m, shift, scale);
    const FusedLinear fc1 = mlp.fc1.fused();
    hidden = at::empty({batch * tokens, fc1.out_features()}, x.options());
    fc1.gelu_into(h.view({batch * tokens, width}), hidden);
  }
  return gated_projection(mlp.fc2, hidden.view({batch, tokens, -1}), x, m, gate);
}

double attention_scale(int64_t head_dim) {
  return static_cast<double>(static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim))));
}

// softmax(q·kᵀ/√d)·v over the joint q/k/v [B, S, 3D], queries from row
// `first_query` on.
Tensor joint_attention(const Tensor& joint, int64_t num_heads, int64_t first_query = 0) {
  const int64_t width = joint.size(2) / 3;
  const Tensor q = joint.narrow(1, first_query, joint.size(1) - first_query).narrow(2, 0, width);
  return kivo::tensor::attention_tokens(q, joint.narrow(2, width, width), joint.narrow(2, 2 * width, width), num_heads,
                              attention_scale(width / num_heads));
}

}  // namespace

Tensor DiTBlock::pre_attention_into(const Tensor& x, const Tensor& c, const Tensor& joint, int64_t offset) const {
  const Tensor m = modulation_f32(adaLN_modulation, c, 6);
  project_qkv(attn.qkv, attn.ln_q ? &*attn.ln_q : nullptr, attn.ln_k ? &*attn.ln_k : nullptr, norm_modulate(x, m, 0, 1),
              joint, offset);
  return m;
}

Tensor DiTBlock::post_attention_bf16(const Tensor& attention, const Tensor& x, const Tensor& m) const {
  const Tensor out = gated_projection(attn.proj, attention, x, m, 2);
  return gated_mlp(mlp, out, m, 3, 4, 5);
}

Tensor SelfAttnDiTBlock::pre_attention_into(const Tensor& x, const Tensor& c, const Tensor& joint, int64_t offset,
                                            const Tensor& second) const {
  const Tensor m = modulation_f32(adaLN_modulation, c, 9);
  project_qkv(attn.qkv, attn.ln_q ? &*attn.ln_q : nullptr, attn.ln_k ? &*attn.ln_k : nullptr, norm_modulate(x, m, 0, 1),
              joint, offset);
  project_qkv(attn2.qkv, attn2.ln_q ? &*attn2.ln_q : nullptr, attn2.ln_k ? &*attn2.ln_k : nullptr,
              norm_modulate(x, m, 6, 7), second, 0);
  return m;
}

Tensor SelfAttnDiTBlock::post_attention_bf16(const Tensor& first, const Tensor& second, const Tensor& x,
                                             const Tensor& m) const {
  Tensor out = gated_projection(attn.proj, first, x, m, 2);
  out = gated_projection(attn2.proj, second, out, m, 8);
  return gated_mlp(mlp, out, m, 3, 4, 5);
}

void QkvOnlyDiTBlock::pre_attention_into(const Tensor& x, const Tensor& c, const Tensor& joint, int64_t offset) const {
  const Tensor m = modulation_f32(adaLN_modulation, c, 2);
  project_qkv(attn.qkv, nullptr, nullptr, norm_modulate(x, m, 0, 1), joint, offset);
}

Result<DiTBlock> DiTBlock::load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads) {
  DiTBlock block;
  auto attn = AttnProjections::load(vb.pp("attn"), hidden_size, num_heads);
  if (!attn) return kivo::Error{attn.error()};
  block.attn = std::move(*attn);
  auto mlp = Mlp::load(vb.pp("mlp"), hidden_size, 4 * hidden_size);
  if (!mlp) return kivo::Error{mlp.error()};
  block.mlp = std::move(*mlp);
  auto ada = StoredLinear::load(vb.pp("adaLN_modulation").pp(1), hidden_size, 6 * hidden_size);
  if (!ada) return kivo::Error{ada.error()};
  block.adaLN_modulation = std::move(*ada);
  return block;
}

std::pair<Qkv, ModulateIntermediates> DiTBlock::pre_attention(const Tensor& x, const Tensor& c) const {
  const auto m = modulation(adaLN_modulation, c, 6);
  Qkv qkv = attn.pre_attention(modulate(attn_norm.forward(x), m[0], m[1]));
  return {std::move(qkv), ModulateIntermediates{m[2], m[3], m[4], m[5]}};
}

Tensor DiTBlock::post_attention(const Tensor& attention, const Tensor& x, const ModulateIntermediates& m) const {
  Tensor out = gated_add(x, attn.proj.forward(attention), m.attn_gate);
  return gated_add(out, mlp.forward(modulate(mlp_norm.forward(out), m.mlp_shift, m.mlp_scale)), m.mlp_gate);
}

Result<SelfAttnDiTBlock> SelfAttnDiTBlock::load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads) {
  SelfAttnDiTBlock block;
  auto attn = AttnProjections::load(vb.pp("attn"), hidden_size, num_heads);
  if (!attn) return kivo::Error{attn.error()};
  block.attn = std::move(*attn);
  auto attn2 = AttnProjections::load(vb.pp("attn2"), hidden_size, num_heads);
  if (!attn2) return kivo::Error{attn2.error()};
  block.attn2 = std::move(*attn2);
  auto mlp = Mlp::load(vb.pp("mlp"), hidden_size, 4 * hidden_size);
  if (!mlp) return kivo::Error{mlp.error()};
  block.mlp = std::move(*mlp);
  auto ada = StoredLinear::load(vb.pp("adaLN_modulation").pp(1), hidden_size, 9 * hidden_size);
  if (!ada) return kivo::Error{ada.error()};
  block.adaLN_modulation = std::move(*ada);
  return block;
}

SelfAttnDiTBlock::Pre SelfAttnDiTBlock::pre_attention(const Tensor& x, const Tensor& c) const {
  const auto m = modulation(adaLN_modulation, c, 9);
  const Tensor normed = attn_norm.forward(x);
  return Pre{attn.pre_attention(modulate(normed, m[0], m[1])), attn2.pre_attention(modulate(normed, m[6], m[7])),
             SelfAttnModulateIntermediates{m[2], m[3], m[4], m[5], m[8]}};
}

Tensor SelfAttnDiTBlock::post_attention(const Tensor& first, const Tensor& second, const Tensor& x,
                                        const SelfAttnModulateIntermediates& m) const {
  Tensor out = gated_add(x, attn.proj.forward(first), m.attn_gate);
  out = gated_add(out, attn2.proj.forward(second), m.attn2_gate);
  return gated_add(out, mlp.forward(modulate(mlp_norm.forward(out), m.mlp_shift, m.mlp_scale)), m.mlp_gate);
}

Result<QkvOnlyDiTBlock> QkvOnlyDiTBlock::load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads) {
  QkvOnlyDiTBlock block;
  auto attn = QkvOnlyAttnProjections::load(vb.pp("attn"), hidden_size, num_heads);
  if (!attn) return kivo::Error{attn.error()};
  block.attn = std::move(*attn);
  auto ada = StoredLinear::load(vb.pp("adaLN_modulation").pp(1), hidden_size, 2 * hidden_size);
  if (!ada) return kivo::Error{ada.error()};
  block.adaLN_modulation = std::move(*ada);
  return block;
}

Qkv QkvOnlyDiTBlock::pre_attention(const Tensor& x, const Tensor& c) const {
  const auto m = modulation(adaLN_modulation, c, 2);
  return attn.pre_attention(modulate(attn_norm.forward(x), m[0], m[1]));
}

Result<std::unique_ptr<MMDiTJointBlock>> MMDiTJointBlock::load(const VarBuilder& vb, int64_t hidden_size,
                                                               int64_t num_heads) {
  auto block = std::make_unique<MMDiTJointBlock>();
  auto context = DiTBlock::load(vb.pp("context_block"), hidden_size, num_heads);
  if (!context) return kivo::Error{context.error()};
  auto x = DiTBlock::load(vb.pp("x_block"), hidden_size, num_heads);
  if (!x) return kivo::Error{x.error()};
  block->context_block_ = std::move(*context);
  block->x_block_ = std::move(*x);
  block->num_heads_ = num_heads;
  return block;
}

std::pair<Tensor, Tensor> MMDiTJointBlock::forward(const Tensor& context, const Tensor& x, const Tensor& c) const {
  if (all_bf16(context, x, c)) {
    const int64_t lc = context.size(1), lx = x.size(1);
    Tensor joint = at::empty({x.size(0), lc + lx, 3 * x.size(2)}, x.options());
    const Tensor context_m = context_block_.pre_attention_into(context, c, joint, 0);
    const Tensor x_m = x_block_.pre_attention_into(x, c, joint, lc);
    const Tensor a = joint_attention(joint, num_heads_);
    joint.reset();
    return {context_block_.post_attention_bf16(a.narrow(1, 0, lc), context, context_m),
            x_block_.post_attention_bf16(a.narrow(1, lc, lx), x, x_m)};
  }
  auto [context_qkv, context_m] = context_block_.pre_attention(context, c);
  auto [x_qkv, x_m] = x_block_.pre_attention(x, c);
  auto [context_attn, x_attn] = joint_attn(context_qkv, x_qkv, num_heads_);
  return {context_block_.post_attention(context_attn, context, context_m),
          x_block_.post_attention(x_attn, x, x_m)};
}

Result<std::unique_ptr<MMDiTXJointBlock>> MMDiTXJointBlock::load(const VarBuilder& vb, int64_t hidden_size,
                                                                 int64_t num_heads) {
  auto block = std::make_unique<MMDiTXJointBlock>();
  auto context = DiTBlock::load(vb.pp("context_block"), hidden_size, num_heads);
  if (!context) return kivo::Error{context.error()};
  auto x = SelfAttnDiTBlock::load(vb.pp("x_block"), hidden_size, num_heads);
  if (!x) return kivo::Error{x.error()};
  block->context_block_ = std::move(*context);
  block->x_block_ = std::move(*x);
  block->num_heads_ = num_heads;
  return block;
}

std::pair<Tensor, Tensor> MMDiTXJointBlock::forward(const Tensor& context, const Tensor& x, const Tensor& c) const {
  if (all_bf16(context, x, c)) {
    const int64_t lc = context.size(1), lx = x.size(1);
    Tensor joint = at::empty({x.size(0), lc + lx, 3 * x.size(2)}, x.options());
    Tensor second = at::empty({x.size(0), lx, 3 * x.size(2)}, x.options());
    const Tensor context_m = context_block_.pre_attention_into(context, c, joint, 0);
    const Tensor x_m = x_block_.pre_attention_into(x, c, joint, lc, second);
    const Tensor a = joint_attention(joint, num_heads_);
    joint.reset();
    const Tensor a2 = joint_attention(second, num_heads_);
    second.reset();
    return {context_block_.post_attention_bf16(a.narrow(1, 0, lc), context, context_m),
            x_block_.post_attention_bf16(a.narrow(1, lc, lx), a2, x, x_m)};
  }
  auto [context_qkv, context_m] = context_block_.pre_attention(context, c);
  auto x_pre = x_block_.pre_attention(x, c);
  auto [context_attn, x_attn] = joint_attn(context_qkv, x_pre.first, num_heads_);
  const Tensor x_attn2 = attn(x_pre.second, num_heads_);
  return {context_block_.post_attention(context_attn, context, context_m),
          x_block_.post_attention(x_attn, x_attn2, x, x_pre.intermediates)};
}

Result<ContextQkvOnlyJointBlock> ContextQkvOnlyJointBlock::load(const VarBuilder& vb, int64_t hidden_size,
                                                                int64_t num_heads) {
  ContextQkvOnlyJointBlock block;
  auto context = QkvOnlyDiTBlock::load(vb.pp("context_block"), hidden_size, num_heads);
  if (!context) return kivo::Error{context.error()};
  auto x = DiTBlock::load(vb.pp("x_block"), hidden_size, num_heads);
  if (!x) return kivo::Error{x.error()};
  block.context_block_ = std::move(*context);
  block.x_block_ = std::move(*x);
  block.num_heads_ = num_heads;
  return block;
}

Tensor ContextQkvOnlyJointBlock::forward(const Tensor& context, const Tensor& x, const Tensor& c) const {
  if (all_bf16(context, x, c)) {
    const int64_t lc = context.size(1);
    Tensor joint = at::empty({x.size(0), lc + x.size(1), 3 * x.size(2)}, x.options());
    context_block_.pre_attention_into(context, c, joint, 0);
    const Tensor x_m = x_block_.pre_attention_into(x, c, joint, lc);
    // Only the image queries: the context stream ends here.
    const Tensor a = joint_attention(joint, num_heads_, lc);
    joint.reset();
    return x_block_.post_attention_bf16(a, x, x_m);
  }
  const Qkv context_qkv = context_block_.pre_attention(context, c);
  auto [x_qkv, x_m] = x_block_.pre_attention(x, c);
  auto [context_attn, x_attn] = joint_attn(context_qkv, x_qkv, num_heads_);
  (void)context_attn;
  return x_block_.post_attention(x_attn, x, x_m);
}

}  // namespace kivo_core::models::mmdit

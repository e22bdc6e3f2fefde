// The MMDiT's joint blocks: each carries the context stream and the image
// stream side by side, modulates both with the conditioning vector c, lets
// all their tokens attend to each other in one joint attention, then updates
// each stream with its own projection and MLP. MMDiTX blocks add an
// image-only second attention; the last block updates only the image stream.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/models/mmdit/projections.h"

namespace kivo_core::models::mmdit {

struct ModulateIntermediates {
  Tensor attn_gate, mlp_shift, mlp_scale, mlp_gate;
};

struct SelfAttnModulateIntermediates {
  Tensor attn_gate, mlp_shift, mlp_scale, mlp_gate, attn2_gate;
};

struct DiTBlock {
  LayerNormNoAffine attn_norm;
  AttnProjections attn;
  LayerNormNoAffine mlp_norm;
  Mlp mlp;
  StoredLinear adaLN_modulation;  // D → 6D after a SiLU

  static Result<DiTBlock> load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads);
  std::pair<Qkv, ModulateIntermediates> pre_attention(const Tensor& x, const Tensor& c) const;
  Tensor post_attention(const Tensor& attention, const Tensor& x, const ModulateIntermediates& m) const;

  // The bfloat16 path: q/k/v of x written into rows [offset, offset + L)
  // of `joint` [B, S, 3D]; returns the modulation [B, 6, D] in float32.
  Tensor pre_attention_into(const Tensor& x, const Tensor& c, const Tensor& joint, int64_t offset) const;
  // attention [B, L, D] with unit column stride.
  Tensor post_attention_bf16(const Tensor& attention, const Tensor& x, const Tensor& modulation) const;
};

struct SelfAttnDiTBlock {
  LayerNormNoAffine attn_norm;
  AttnProjections attn;
  AttnProjections attn2;
  LayerNormNoAffine mlp_norm;
  Mlp mlp;
  StoredLinear adaLN_modulation;  // D → 9D after a SiLU

  struct Pre {
    Qkv first;
    Qkv second;
    SelfAttnModulateIntermediates intermediates;
  };

  static Result<SelfAttnDiTBlock> load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads);
  Pre pre_attention(const Tensor& x, const Tensor& c) const;
  Tensor post_attention(const Tensor& first, const Tensor& second, const Tensor& x,
                        const SelfAttnModulateIntermediates& m) const;

  // The bfloat16 path: the first q/k/v into rows of `joint` as DiTBlock's,
  // the second into `second` [B, L, 3D]; returns the modulation [B, 9, D].
  Tensor pre_attention_into(const Tensor& x, const Tensor& c, const Tensor& joint, int64_t offset,
                            const Tensor& second) const;
  Tensor post_attention_bf16(const Tensor& first, const Tensor& second, const Tensor& x,
                             const Tensor& modulation) const;
};

// The context stream of the last block: q/k/v only, never q/k norms.
struct QkvOnlyDiTBlock {
  LayerNormNoAffine attn_norm;
  QkvOnlyAttnProjections attn;
  StoredLinear adaLN_modulation;  // D → 2D after a SiLU

  static Result<QkvOnlyDiTBlock> load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads);
  Qkv pre_attention(const Tensor& x, const Tensor& c) const;
  void pre_attention_into(const Tensor& x, const Tensor& c, const Tensor& joint, int64_t offset) const;
};

// Joint blocks take the bfloat16 path (fused oneDNN products, token-major
// attention over one joint q/k/v tensor) when context, x and c are all
// bfloat16, and the plain libtorch path otherwise.
class JointBlock {
 public:
  virtual ~JointBlock() = default;
  // (context, x) after the block.
  virtual std::pair<Tensor, Tensor> forward(const Tensor& context, const Tensor& x, const Tensor& c) const = 0;
};

class MMDiTJointBlock final : public JointBlock {
 public:
  static Result<std::unique_ptr<MMDiTJointBlock>> load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads);
  std::pair<Tensor, Tensor> forward(const Tensor& context, const Tensor& x, const Tensor& c) const override;

 private:
  DiTBlock context_block_;
  DiTBlock x_block_;
  int64_t num_heads_ = 0;
};

class MMDiTXJointBlock final : public JointBlock {
 public:
  static Result<std::unique_ptr<MMDiTXJointBlock>> load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads);
  std::pair<Tensor, Tensor> forward(const Tensor& context, const Tensor& x, const Tensor& c) const override;

 private:
  DiTBlock context_block_;
  SelfAttnDiTBlock x_block_;
  int64_t num_heads_ = 0;
};

class ContextQkvOnlyJointBlock {
 public:
  static Result<ContextQkvOnlyJointBlock> load(const VarBuilder& vb, int64_t hidden_size, int64_t num_heads);
  // The image stream after the block; the context stream ends here.
  Tensor forward(const Tensor& context, const Tensor& x, const Tensor& c) const;

 private:
  QkvOnlyDiTBlock context_block_;
  DiTBlock x_block_;
  int64_t num_heads_ = 0;
};

}  // namespace kivo_core::models::mmdit

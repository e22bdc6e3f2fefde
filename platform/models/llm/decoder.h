// The decoder-only transformer behind the Qwen2, Qwen3 and Gemma 3 chat
// models, run on the CPU straight from the weights as stored (memory-mapped
// GGUF data, F32/F16 or block-quantized): token embedding, pre-norm
// attention with grouped key/value heads, half-split rotary positions and an
// f16 attention cache sized to the generation, a gated MLP, the final norm
// and the logits of the last position only. The family switches choose q/k/v
// biases (Qwen2), per-head q/k norms (Qwen3, Gemma 3) and Gemma 3's scaled
// embeddings, four block norms, GELU-tanh MLP and local sliding-window
// layers with their own rotary base.
//
// The matrix products go through `MatrixKernels`; every op splits its rows
// over the generation's ComputePool (q/k/v as one job, gate/up and the
// activation as one). A token's q/k norms, rotary positions and attention
// are one job per key/value head; a prompt's attention is tiled
// (cached_attention.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/models/llm/compute_pool.h"
#include "platform/result.h"

namespace kivo::llm {

// One 2-D weight as stored: `rows` rows of `cols` values in `format`.
struct WeightView {
  uint32_t format = 0;  // the GGUF type id
  uint64_t rows = 0;
  uint64_t cols = 0;
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;
  bool empty() const { return data == nullptr; }
};

// The products a weight format offers. `activations` holds n rows of
// w.cols floats; out row t gets w.rows values at out + t * out_stride, of
// which only [row_begin, row_end) are written by one call.
struct MatrixKernels {
  virtual ~MatrixKernels() = default;
  // Whether `format` has a product and row dequantization here.
  virtual bool supports(uint32_t format) const = 0;
  // Block size of `format` along a row (cols must be a multiple).
  virtual uint64_t block_length(uint32_t format) const = 0;
  // Shapes the activations of one product once (nothing when the format
  // reads floats); quantize() then fills rows [begin, end) of it, disjoint
  // ranges on any threads, before the shares of the product run.
  virtual std::shared_ptr<void> prepare(const WeightView& w, const float* activations, size_t n) const = 0;
  virtual void quantize(void* prepared, size_t begin, size_t end) const = 0;
  // prepare() into `slot`, which holds nothing or an earlier preparation of
  // these kernels whose buffers may be reused.
  virtual void prepare_reusing(std::shared_ptr<void>& slot, const WeightView& w, const float* activations,
                               size_t n) const {
    slot = prepare(w, activations, n);
  }
  // Whether activations prepared for format a serve products of format b.
  virtual bool same_preparation(uint32_t a, uint32_t b) const { return a == b; }
  virtual void product(const WeightView& w, const void* prepared, const float* activations, size_t n, float* out,
                       size_t out_stride, uint64_t row_begin, uint64_t row_end) const = 0;
  virtual void dequantize_row(const WeightView& w, uint64_t row, float* out) const = 0;
};

// F32 and F16 weights, plain loops.
const MatrixKernels& float_kernels();

enum class DecoderFamily { Qwen2, Qwen3, Gemma3 };

struct DecoderConfig {
  DecoderFamily family = DecoderFamily::Qwen2;
  uint64_t vocab = 0;
  uint64_t hidden = 0;
  uint64_t layers = 0;
  uint64_t heads = 0;
  uint64_t kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t ffn = 0;
  uint64_t context_length = 0;
  float norm_eps = 1e-6f;
  double rope_base = 10000.0;        // global layers (every layer outside Gemma 3)
  double rope_scale = 1.0;           // linear position scaling of the global layers
  double rope_base_local = 10000.0;  // Gemma 3 sliding-window layers
  uint64_t sliding_window = 0;       // Gemma 3; 0: none
  uint64_t global_every = 6;         // Gemma 3: layer i is global when (i + 1) % global_every == 0
  float attention_scale = 0.0f;      // 0: 1 / sqrt(head_dim)

  bool is_local_layer(uint64_t layer) const;
};

struct LayerWeights {
  WeightView attn_norm, q, k, v, o;
  WeightView q_bias, k_bias, v_bias;     // Qwen2 (1-D: rows 1)
  WeightView q_norm, k_norm;             // Qwen3, Gemma 3
  WeightView post_attn_norm;             // Gemma 3
  WeightView ffn_norm, gate, up, down;
  WeightView post_ffn_norm;              // Gemma 3
};

struct DecoderWeights {
  WeightView embedding;  // vocab rows of hidden
  WeightView output_norm;
  WeightView output;     // empty: tied to the embedding
  std::vector<LayerWeights> layers;
};

class Decoder {
 public:
  // Checks every shape against the config; `kernels` serves the quantized
  // formats (float formats are served here). The weights must outlive the
  // decoder.
  static Result<std::unique_ptr<Decoder>> create(const DecoderConfig& config, DecoderWeights weights,
                                                 const MatrixKernels* kernels, size_t threads);
  ~Decoder();

  const DecoderConfig& config() const { return config_; }
  size_t threads() const { return pool_.size(); }

  // Sizes the attention cache for `positions` positions (and forgets it).
  Status reserve(uint64_t positions);
  // Feeds ids at positions pos, pos + 1, ...; logits of the last one.
  Result<std::vector<float>> forward(std::span<const uint32_t> ids, uint64_t pos);

 private:
  struct Impl;
  Decoder(const DecoderConfig& config, size_t threads);
  DecoderConfig config_;
  ComputePool pool_;
  std::unique_ptr<Impl> impl_;
};

// GGUF type ids used here.
inline constexpr uint32_t kFormatF32 = 0;
inline constexpr uint32_t kFormatF16 = 1;

}  // namespace kivo::llm

#include "platform/models/llm/decoder.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/models/llm/cached_attention.h"
#include "platform/trace/trace_recorder.h"

namespace kivo::llm {
namespace {

using Half = _Float16;

float dot(const float* a, const float* b, size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Zeroed memory advised to use huge pages (the attention cache): each
// head's keys are read as one stream every step, and 4 KiB pages would cut
// that stream, and the prefetchers with it, every 16 positions.
class HugePageBuffer {
 public:
  HugePageBuffer() = default;
  explicit HugePageBuffer(size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (bytes == 0) return;
    length_ = (bytes + kHuge - 1) / kHuge * kHuge;
    void* address = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return;  // data() stays null
    ::madvise(address, length_, MADV_HUGEPAGE);  // advice only: small pages still work
    data_ = static_cast<std::byte*>(address);
  }
  HugePageBuffer(HugePageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), length_(other.length_) {}
  HugePageBuffer& operator=(HugePageBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    return *this;
  }
  ~HugePageBuffer() {
    if (data_ != nullptr) ::munmap(data_, length_);
  }
  std::byte* data() const { return data_; }

 private:
  std::byte* data_ = nullptr;
  size_t length_ = 0;
};

class FloatKernels final : public MatrixKernels {
 public:
  bool supports(uint32_t format) const override { return format == kFormatF32 || format == kFormatF16; }
  uint64_t block_length(uint32_t) const override { return 1; }
  std::shared_ptr<void> prepare(const WeightView&, const float*, size_t) const override { return nullptr; }
  void quantize(void*, size_t, size_t) const override {}
  void product(const WeightView& w, const void*, const float* x, size_t n, float* out, size_t stride,
               uint64_t row_begin, uint64_t row_end) const override {
    std::vector<float> row(w.format == kFormatF16 ? w.cols : 0);
    for (uint64_t r = row_begin; r < row_end; ++r) {
      const float* weights;
      if (w.format == kFormatF32) {
        weights = reinterpret_cast<const float*>(w.data) + r * w.cols;
      } else {
        dequantize_row(w, r, row.data());
        weights = row.data();
      }
      for (size_t t = 0; t < n; ++t) out[t * stride + r] = dot(weights, x + t * w.cols, w.cols);
    }
  }
  void dequantize_row(const WeightView& w, uint64_t r, float* out) const override {
    if (w.format == kFormatF32) {
      std::memcpy(out, w.data + r * w.cols * 4, w.cols * 4);
    } else {
      const auto* h = reinterpret_cast<const Half*>(w.data) + r * w.cols;
      for (uint64_t c = 0; c < w.cols; ++c) out[c] = static_cast<float>(h[c]);
    }
  }
};

uint64_t format_row_bytes(uint32_t format, uint64_t cols) { return format == kFormatF32 ? cols * 4 : cols * 2; }

}  // namespace

const MatrixKernels& float_kernels() {
  static const FloatKernels kernels;
  return kernels;
}

bool DecoderConfig::is_local_layer(uint64_t layer) const {
  return family == DecoderFamily::Gemma3 && sliding_window > 0 && global_every > 0 && (layer + 1) % global_every != 0;
}

struct Decoder::Impl {
  struct Layer {
    LayerWeights w;
    std::vector<float> attn_norm, q_bias, k_bias, v_bias, q_norm, k_norm, post_attn_norm, ffn_norm, post_ffn_norm;
    Half* k_cache = nullptr;  // laid out as cached_attention.h says, `cache_positions` per head
    Half* v_cache = nullptr;
  };

  DecoderWeights weights;
  const MatrixKernels* quantized = nullptr;
  std::vector<Layer> layers;
  std::vector<float> output_norm;
  uint64_t capacity = 0;         // positions the caller reserved
  uint64_t cache_positions = 0;  // positions per head in the cache (whole key tiles)
  HugePageBuffer cache;          // every layer's keys and values

  // Scratch, grown to the largest batch seen.
  std::vector<float> x, h, q, k, v, att, o, gate, up, logits;
  // Quantized activations, reused from call to call.
  std::vector<std::pair<const MatrixKernels*, std::shared_ptr<void>>> activation_slots;

  // The GGUF layer's kernels when they take the format (its float paths
  // are vectorised too), else the plain float loops.
  const MatrixKernels& kernels(const WeightView& w) const {
    return quantized && quantized->supports(w.format) ? *quantized : float_kernels();
  }
};

namespace {

Result<std::vector<float>> vector_of(const MatrixKernels& floats, const WeightView& w, uint64_t length,
                                     const char* what) {
  if (w.empty()) return Error{std::string("missing weight ") + what};
  if (w.rows * w.cols != length || !floats.supports(w.format)) {
    return Error{std::string("weight ") + what + " has an unexpected shape or format"};
  }
  std::vector<float> out(length);
  WeightView row = w;
  row.rows = 1;
  row.cols = length;
  floats.dequantize_row(row, 0, out.data());
  return out;
}

void rms_norm(const float* x, const float* w, float* out, size_t n, float eps) {
  // Four chains, so the additions do not wait on each other.
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(x[i]) * x[i];
    s1 += static_cast<double>(x[i + 1]) * x[i + 1];
    s2 += static_cast<double>(x[i + 2]) * x[i + 2];
    s3 += static_cast<double>(x[i + 3]) * x[i + 3];
  }
  for (; i < n; ++i) s0 += static_cast<double>(x[i]) * x[i];
  const double sum = (s0 + s1) + (s2 + s3);
  const float scale = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * scale * w[i];
}

// cos and sin of one position's half-split rotary angles (dim / 2 each).
void rotary_angles(size_t dim, double position, double base, float* cos_out, float* sin_out) {
  const size_t half = dim / 2;
  for (size_t i = 0; i < half; ++i) {
    const double inv_freq = std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(dim));
    const double angle = position * inv_freq;
    cos_out[i] = static_cast<float>(std::cos(angle));
    sin_out[i] = static_cast<float>(std::sin(angle));
  }
}

// Half-split rotary positions on one head, angles from rotary_angles.
void rotate(float* x, size_t dim, const float* cos_t, const float* sin_t) {
  const size_t half = dim / 2;
  for (size_t i = 0; i < half; ++i) {
    const float c = cos_t[i], s = sin_t[i];
    const float a = x[i], b = x[i + half];
    x[i] = a * c - b * s;
    x[i + half] = b * c + a * s;
  }
}

float gelu_tanh(float x) {
  const float k = 0.7978845608028654f;  // sqrt(2 / pi)
  return 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x)));
}

float silu(float x) { return x / (1.0f + std::exp(-x)); }

}  // namespace

Decoder::Decoder(const DecoderConfig& config, size_t threads) : config_(config), pool_(threads) {}
Decoder::~Decoder() = default;

Result<std::unique_ptr<Decoder>> Decoder::create(const DecoderConfig& c, DecoderWeights weights,
                                                 const MatrixKernels* kernels, size_t threads) {
  if (c.hidden == 0 || c.layers == 0 || c.heads == 0 || c.kv_heads == 0 || c.head_dim == 0 || c.ffn == 0 ||
      c.vocab == 0 || c.heads % c.kv_heads != 0 || c.head_dim % 2 != 0) {
    return Error{"the model's hyperparameters are inconsistent"};
  }
  if (weights.layers.size() != c.layers) return Error{"the model has the wrong number of layers"};
  std::unique_ptr<Decoder> d(new Decoder(c, threads));
  d->impl_ = std::make_unique<Impl>();
  Impl& m = *d->impl_;
  m.quantized = kernels;
  const MatrixKernels& floats = float_kernels();

  auto check_matrix = [&](const WeightView& w, uint64_t rows, uint64_t cols, const std::string& what) -> Status {
    if (w.empty()) return Error{"missing weight " + what};
    if (w.rows != rows || w.cols != cols) {
      return Error{"weight " + what + " is " + std::to_string(w.rows) + "x" + std::to_string(w.cols) + ", expected " +
                   std::to_string(rows) + "x" + std::to_string(cols)};
    }
    const bool float_format = floats.supports(w.format);
    const bool served = kernels && kernels->supports(w.format);
    if (!float_format && !served) {
      return Error{"weight " + what + " has an unsupported format " + std::to_string(w.format)};
    }
    const MatrixKernels& k = served ? *kernels : floats;
    if (cols % k.block_length(w.format) != 0) return Error{"weight " + what + " does not fill whole blocks"};
    if (float_format && w.bytes < rows * format_row_bytes(w.format, cols))
      return Error{"weight " + what + " is cut short"};
    return Status::success();
  };

  const uint64_t q_dim = c.heads * c.head_dim, kv_dim = c.kv_heads * c.head_dim;
  if (auto s = check_matrix(weights.embedding, c.vocab, c.hidden, "token_embd"); !s) return Error{s.error()};
  if (!weights.output.empty()) {
    if (auto s = check_matrix(weights.output, c.vocab, c.hidden, "output"); !s) return Error{s.error()};
  }
  auto out_norm = vector_of(floats, weights.output_norm, c.hidden, "output_norm");
  if (!out_norm) return Error{out_norm.error()};
  m.output_norm = std::move(*out_norm);

  const bool gemma = c.family == DecoderFamily::Gemma3;
  const bool qk_norm = c.family != DecoderFamily::Qwen2;
  for (uint64_t i = 0; i < c.layers; ++i) {
    const LayerWeights& w = weights.layers[i];
    const std::string at = "blk." + std::to_string(i) + ".";
    Impl::Layer layer;
    layer.w = w;
    for (auto [view, rows, cols, name] :
         {std::tuple{&w.q, q_dim, c.hidden, "attn_q"}, std::tuple{&w.k, kv_dim, c.hidden, "attn_k"},
          std::tuple{&w.v, kv_dim, c.hidden, "attn_v"}, std::tuple{&w.o, c.hidden, q_dim, "attn_output"},
          std::tuple{&w.gate, c.ffn, c.hidden, "ffn_gate"}, std::tuple{&w.up, c.ffn, c.hidden, "ffn_up"},
          std::tuple{&w.down, c.hidden, c.ffn, "ffn_down"}}) {
      if (auto s = check_matrix(*view, rows, cols, at + name); !s) return Error{s.error()};
    }
    auto take = [&](std::vector<float>& into, const WeightView& view, uint64_t length, const char* name) -> Status {
      auto v = vector_of(floats, view, length, (at + name).c_str());
      if (!v) return Error{v.error()};
      into = std::move(*v);
      return Status::success();
    };
    std::vector<std::tuple<std::vector<float>*, const WeightView*, uint64_t, const char*>> vectors = {
        {&layer.attn_norm, &w.attn_norm, c.hidden, "attn_norm"}, {&layer.ffn_norm, &w.ffn_norm, c.hidden, "ffn_norm"}};
    if (c.family == DecoderFamily::Qwen2) {
      vectors.push_back({&layer.q_bias, &w.q_bias, q_dim, "attn_q.bias"});
      vectors.push_back({&layer.k_bias, &w.k_bias, kv_dim, "attn_k.bias"});
      vectors.push_back({&layer.v_bias, &w.v_bias, kv_dim, "attn_v.bias"});
    }
    if (qk_norm) {
      vectors.push_back({&layer.q_norm, &w.q_norm, c.head_dim, "attn_q_norm"});
      vectors.push_back({&layer.k_norm, &w.k_norm, c.head_dim, "attn_k_norm"});
    }
    if (gemma) {
      vectors.push_back({&layer.post_attn_norm, &w.post_attn_norm, c.hidden, "post_attention_norm"});
      vectors.push_back({&layer.post_ffn_norm, &w.post_ffn_norm, c.hidden, "post_ffw_norm"});
    }
    for (auto [into, view, length, name] : vectors) {
      if (auto s = take(*into, *view, length, name); !s) return Error{s.error()};
    }
    m.layers.push_back(std::move(layer));
  }
  m.weights = std::move(weights);
  return d;
}

Status Decoder::reserve(uint64_t positions) {
  if (positions > config_.context_length && config_.context_length > 0) {
    return Error{"the generation needs " + std::to_string(positions) + " positions, the model has " +
                 std::to_string(config_.context_length)};
  }
  const uint64_t kv_dim = config_.kv_heads * config_.head_dim;
  // The old cache goes before the new one is mapped; until the new one is
  // there, the decoder holds no positions.
  impl_->cache = HugePageBuffer();
  impl_->capacity = impl_->cache_positions = 0;
  for (auto& layer : impl_->layers) layer.k_cache = layer.v_cache = nullptr;
  const uint64_t cache_positions = cache_capacity(positions);
  const size_t per_cache = cache_positions * kv_dim;
  const size_t bytes = 2 * impl_->layers.size() * per_cache * sizeof(Half);
  HugePageBuffer cache(bytes);
  if (bytes > 0 && cache.data() == nullptr) {
    return Error{"cannot hold the attention cache of " + std::to_string(positions) + " positions (" +
                 std::to_string(bytes >> 20) + " MiB): " + std::strerror(errno)};
  }
  impl_->cache = std::move(cache);
  impl_->cache_positions = cache_positions;
  Half* next = reinterpret_cast<Half*>(impl_->cache.data());
  for (auto& layer : impl_->layers) {
    layer.k_cache = next;
    layer.v_cache = next + per_cache;
    next += 2 * per_cache;
  }
  impl_->capacity = positions;
  return Status::success();
}

Result<std::vector<float>> Decoder::forward(std::span<const uint32_t> ids, uint64_t pos) {
  Impl& m = *impl_;
  const DecoderConfig& c = config_;
  const size_t n = ids.size();
  if (n == 0) return Error{"no ids to feed"};
  if (pos + n > m.capacity) {
    return Error{"position " + std::to_string(pos + n - 1) + " lies beyond the attention cache of " +
                 std::to_string(m.capacity)};
  }
  for (uint32_t id : ids) {
    if (id >= c.vocab) return Error{"token id " + std::to_string(id) + " is outside the vocabulary"};
  }
  const uint64_t hd = c.head_dim, q_dim = c.heads * hd, kv_dim = c.kv_heads * hd, group = c.heads / c.kv_heads;
  const bool gemma = c.family == DecoderFamily::Gemma3;
  m.x.resize(n * c.hidden);
  m.h.resize(n * c.hidden);
  m.q.resize(n * q_dim);
  m.k.resize(n * kv_dim);
  m.v.resize(n * kv_dim);
  m.att.resize(n * q_dim);
  m.o.resize(n * c.hidden);
  m.gate.resize(n * c.ffn);
  m.up.resize(n * c.ffn);

  struct Product {
    const WeightView* w;
    const float* in;
    float* out;
  };
  // One pool job for a group of products over the same rows of input: the
  // rows of all products are split evenly over the threads. Products of one
  // input share its quantized form where their formats allow; many rows are
  // quantized in parallel first. `paired`: two products of as many rows (gate
  // and up) split together, each share then calling after(lo, hi) on its
  // rows of both, so the activation needs no pass of its own.
  auto products_then = [&](std::initializer_list<Product> list, size_t rows_in, bool paired, auto&& after) {
    kivo::trace::Span span("products");
    std::vector<Product> ps(list);
    std::vector<void*> prepared;
    std::vector<std::pair<const MatrixKernels*, void*>> to_quantize;
    uint64_t total = 0;
    size_t slot = 0;
    for (size_t i = 0; i < ps.size(); ++i) {
      const MatrixKernels& kern = m.kernels(*ps[i].w);
      void* shared = nullptr;
      bool found = false;
      for (size_t j = 0; j < i && !found; ++j) {
        if (ps[j].in == ps[i].in && &m.kernels(*ps[j].w) == &kern &&
            kern.same_preparation(ps[j].w->format, ps[i].w->format)) {
          shared = prepared[j];
          found = true;
        }
      }
      if (!found) {
        // The buffers of earlier calls are reused (a prompt's are megabytes).
        if (m.activation_slots.size() <= slot) m.activation_slots.resize(slot + 1);
        auto& [owner, held] = m.activation_slots[slot++];
        if (owner != &kern) held.reset();
        owner = &kern;
        kern.prepare_reusing(held, *ps[i].w, ps[i].in, rows_in);
        shared = held.get();
        if (shared) to_quantize.push_back({&kern, shared});
      }
      prepared.push_back(shared);
      total += ps[i].w->rows;
    }
    for (const auto& [kern, act] : to_quantize) {
      if (rows_in < 2 * pool_.size()) {
        kern->quantize(act, 0, rows_in);
      } else {
        pool_.parallel_for(rows_in, 1,
                           [&, kern = kern, act = act](size_t lo, size_t hi) { kern->quantize(act, lo, hi); });
      }
    }
    uint64_t total_bytes = 0;
    for (const Product& pr : ps) total_bytes += pr.w->bytes;
    if (paired) total = ps[0].w->rows;
    // Chunks of weight rows taken in turn by the threads: a few per thread,
    // whole panels (64 rows) when many activation rows share each weight.
    // A token's product streams its weights once; a thread that takes the
    // last chunk keeps the others waiting up to that chunk's time, so the
    // largest (the output head, the 4B gate/up) are cut to about 1 MiB.
    // (Smaller chunks for all products, down to 32 KiB, measured slower.)
    const uint64_t align = rows_in > 4 ? 64 : 16;
    uint64_t wanted = (total + 4 * pool_.size() - 1) / (4 * pool_.size());
    if (rows_in <= 4 && total_bytes > 0) {
      constexpr uint64_t kMaxChunkBytes = 1 << 20;
      const uint64_t row_bytes = std::max<uint64_t>(1, total_bytes / total);
      wanted = std::min(wanted, std::max<uint64_t>(1, kMaxChunkBytes / row_bytes));
    }
    const uint64_t chunk = std::max<uint64_t>(align, (wanted + align - 1) / align * align);
    pool_.for_items((total + chunk - 1) / chunk, [&](size_t item) {
      const uint64_t begin = item * chunk, end = std::min(total, begin + chunk);
      if (paired) {
        for (size_t i = 0; i < 2; ++i) {
          const WeightView& w = *ps[i].w;
          m.kernels(w).product(w, prepared[i], ps[i].in, rows_in, ps[i].out, w.rows, begin, end);
        }
        after(begin, end);
        return;
      }
      uint64_t offset = 0;
      for (size_t i = 0; i < ps.size(); ++i) {
        const WeightView& w = *ps[i].w;
        const uint64_t lo = std::max(begin, offset), hi = std::min(end, offset + w.rows);
        if (lo < hi) {
          m.kernels(w).product(w, prepared[i], ps[i].in, rows_in, ps[i].out, w.rows, lo - offset, hi - offset);
        }
        offset += w.rows;
      }
    });
  };
  auto products = [&](std::initializer_list<Product> list, size_t rows_in) {
    products_then(list, rows_in, false, [](uint64_t, uint64_t) {});
  };
  // Per-token work between the products: on the calling thread for one
  // token (a few microseconds), split over the pool for a prompt.
  auto per_token = [&](auto&& fn) {
    if (n == 1) {
      fn(size_t{0});
    } else {
      pool_.parallel_for(n, 1, [&](size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t) fn(t);
      });
    }
  };

  // Rotary angles of this call's positions, per base in use.
  const size_t half = hd / 2;
  auto angles_for = [&](double base, double pos_scale, std::vector<float>& table) {
    table.resize(2 * n * half);
    for (size_t t = 0; t < n; ++t) {
      rotary_angles(hd, static_cast<double>(pos + t) * pos_scale, base, &table[2 * t * half],
                    &table[(2 * t + 1) * half]);
    }
  };
  std::vector<float> angles_global, angles_local;
  angles_for(c.rope_base, 1.0 / c.rope_scale, angles_global);
  if (gemma) angles_for(c.rope_base_local, 1.0, angles_local);

  {
    const WeightView& e = m.weights.embedding;
    const float scale = gemma ? std::sqrt(static_cast<float>(c.hidden)) : 1.0f;
    for (size_t t = 0; t < n; ++t) {
      float* row = m.x.data() + t * c.hidden;
      m.kernels(e).dequantize_row(e, ids[t], row);
      if (gemma) {
        for (uint64_t i = 0; i < c.hidden; ++i) row[i] *= scale;
      }
    }
  }

  const float att_scale = c.attention_scale > 0 ? c.attention_scale : 1.0f / std::sqrt(static_cast<float>(hd));
  for (uint64_t li = 0; li < c.layers; ++li) {
    kivo::trace::Span span("layer");
    Impl::Layer& L = m.layers[li];
    const bool local = c.is_local_layer(li);
    const std::vector<float>& angles = local ? angles_local : angles_global;
    per_token(
        [&](size_t t) { rms_norm(&m.x[t * c.hidden], L.attn_norm.data(), &m.h[t * c.hidden], c.hidden, c.norm_eps); });
    products({{&L.w.q, m.h.data(), m.q.data()}, {&L.w.k, m.h.data(), m.k.data()}, {&L.w.v, m.h.data(), m.v.data()}}, n);
    // Biases, q/k norms and rotary positions of token t for key/value heads
    // [kv_begin, kv_end) and their query heads; keys and values to the cache.
    auto position_heads = [&](size_t t, size_t kv_begin, size_t kv_end) {
      float* q = &m.q[t * q_dim];
      float* k = &m.k[t * kv_dim];
      float* v = &m.v[t * kv_dim];
      const float* cos_t = &angles[2 * t * half];
      const float* sin_t = &angles[(2 * t + 1) * half];
      for (size_t kvh = kv_begin; kvh < kv_end; ++kvh) {
        float* kh = k + kvh * hd;
        float* vh = v + kvh * hd;
        if (!L.k_bias.empty()) {
          for (uint64_t i = 0; i < hd; ++i) kh[i] += L.k_bias[kvh * hd + i];
          for (uint64_t i = 0; i < hd; ++i) vh[i] += L.v_bias[kvh * hd + i];
        }
        if (!L.k_norm.empty()) rms_norm(kh, L.k_norm.data(), kh, hd, c.norm_eps);
        rotate(kh, hd, cos_t, sin_t);
        store_key_value(L.k_cache, L.v_cache, m.cache_positions, hd, kvh, pos + t, kh, vh);
        for (size_t hh = kvh * group; hh < (kvh + 1) * group; ++hh) {
          float* qh = q + hh * hd;
          if (!L.q_bias.empty()) {
            for (uint64_t i = 0; i < hd; ++i) qh[i] += L.q_bias[hh * hd + i];
          }
          if (!L.q_norm.empty()) rms_norm(qh, L.q_norm.data(), qh, hd, c.norm_eps);
          rotate(qh, hd, cos_t, sin_t);
        }
      }
    };
    CachedAttention call;
    call.q = m.q.data();
    call.k_cache = L.k_cache;
    call.v_cache = L.v_cache;
    call.capacity = m.cache_positions;
    call.out = m.att.data();
    call.pos = pos;
    call.heads = c.heads;
    call.kv_heads = c.kv_heads;
    call.head_dim = hd;
    call.scale = att_scale;
    call.window = local ? c.sliding_window : 0;
    if (n > 1) {
      per_token([&](size_t t) { position_heads(t, 0, c.kv_heads); });
      // A prompt: tiles of queries against blocks of keys.
      PromptAttention a;
      static_cast<CachedAttention&>(a) = call;
      a.n = n;
      pool_.for_items(a.items(), [&](size_t item) { a.run_item(item); });
    } else {
      // One token: a job per key/value head positions its heads, then runs
      // the attention of its query heads over the f16 cache.
      kivo::trace::Span span("attention");
      TokenAttention a;
      static_cast<CachedAttention&>(a) = call;
      pool_.for_items(c.kv_heads, [&](size_t kvh) {
        position_heads(0, kvh, kvh + 1);
        a.run_item(kvh);
      });
    }
    products({{&L.w.o, m.att.data(), m.o.data()}}, n);
    per_token([&](size_t t) {
      float* o = &m.o[t * c.hidden];
      if (gemma) rms_norm(o, L.post_attn_norm.data(), o, c.hidden, c.norm_eps);
      float* x = &m.x[t * c.hidden];
      for (uint64_t i = 0; i < c.hidden; ++i) x[i] += o[i];
      rms_norm(x, L.ffn_norm.data(), &m.h[t * c.hidden], c.hidden, c.norm_eps);
    });
    products_then({{&L.w.gate, m.h.data(), m.gate.data()}, {&L.w.up, m.h.data(), m.up.data()}}, n, true,
                  [&](uint64_t lo, uint64_t hi) {
                    for (size_t t = 0; t < n; ++t) {
                      float* g = &m.gate[t * c.ffn];
                      const float* u = &m.up[t * c.ffn];
                      for (uint64_t i = lo; i < hi; ++i) g[i] = (gemma ? gelu_tanh(g[i]) : silu(g[i])) * u[i];
                    }
                  });
    products({{&L.w.down, m.gate.data(), m.o.data()}}, n);
    per_token([&](size_t t) {
      float* o = &m.o[t * c.hidden];
      if (gemma) rms_norm(o, L.post_ffn_norm.data(), o, c.hidden, c.norm_eps);
      float* x = &m.x[t * c.hidden];
      for (uint64_t i = 0; i < c.hidden; ++i) x[i] += o[i];
    });
  }

  // Logits of the last position only.
  rms_norm(&m.x[(n - 1) * c.hidden], m.output_norm.data(), m.h.data(), c.hidden, c.norm_eps);
  const WeightView& out = m.weights.output.empty() ? m.weights.embedding : m.weights.output;
  std::vector<float> logits(c.vocab);
  products({{&out, m.h.data(), logits.data()}}, 1);
  return logits;
}

}  // namespace kivo::llm

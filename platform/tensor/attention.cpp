#include "platform/tensor/attention.h"

#include "platform/tensor/fused_attention.h"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/tensor/onednn_rows.h"
#include "platform/tensor/isa_clones.h"

namespace kivo::tensor {

namespace {

void check_shapes(const Tensor& q, const Tensor& k, const Tensor& v) {
  TORCH_CHECK(q.dim() == 3 || q.dim() == 4, "attention expects rank-3 or rank-4 queries, got ", q.sizes());
  TORCH_CHECK(k.dim() == q.dim() && v.dim() == q.dim(), "attention expects q, k, v of one rank, got ", q.sizes(),
              ", ", k.sizes(), ", ", v.sizes());
  for (int64_t i = 0; i + 2 < q.dim(); ++i) {
    TORCH_CHECK(k.size(i) == q.size(i) && v.size(i) == q.size(i), "attention expects equal leading dimensions, got ",
                q.sizes(), ", ", k.sizes(), ", ", v.sizes());
  }
  TORCH_CHECK(k.size(-1) == q.size(-1), "attention: query width ", q.size(-1), " differs from key width ", k.size(-1));
  TORCH_CHECK(v.size(-2) == k.size(-2), "attention: ", k.size(-2), " keys but ", v.size(-2), " values");
}

// Rank-3 inputs become one batch of N heads, so one code path serves both.
Tensor as_rank4(const Tensor& t) { return t.dim() == 3 ? t.unsqueeze(0) : t; }

Tensor bias_as_rank4(const Tensor& bias, int64_t input_rank) {
  Tensor b = bias;
  // A rank-3 bias of rank-3 inputs is [N, T, S]: N is the head axis.
  if (input_rank == 3 && b.dim() == 3) b = b.unsqueeze(0);
  while (b.dim() < 4) b = b.unsqueeze(0);
  TORCH_CHECK(b.dim() == 4, "attention bias of rank ", bias.dim(), " does not broadcast to the scores");
  return b;
}


bool use_fused(const AttentionOptions& options) {
  return options.kernel == AttentionKernel::Best && fused_attention_supported();
}

// Whether bfloat16 inputs take the bfloat16 path (fused or oneDNN).
bool bf16_path(const AttentionOptions& options) { return use_fused(options) || onednn::bf16_products(); }

// A view of t with unit element stride in its last axis.
Tensor with_unit_last_stride(const Tensor& t) { return t.size(-1) <= 1 || t.stride(-1) == 1 ? t : t.contiguous(); }

const uint16_t* bf16_data(const Tensor& t) { return reinterpret_cast<const uint16_t*>(t.data_ptr<at::BFloat16>()); }

// The fused kernel over [B, H, T, d] views (any strides with contiguous
// rows); out [B, H, T, dv] likewise; bias, if defined, float32 [B, H, T|1, S]
// with contiguous rows.
void run_fused(const Tensor& q, const Tensor& k, const Tensor& v, Tensor& out, double scale, const Tensor& bias) {
  FusedAttentionProblem problem;
  problem.batch = q.size(0), problem.heads = q.size(1), problem.queries = q.size(2), problem.keys = k.size(2);
  problem.width = q.size(3), problem.value_width = v.size(3);
  problem.q = bf16_data(q), problem.q_batch = q.stride(0), problem.q_head = q.stride(1), problem.q_row = q.stride(2);
  problem.k = bf16_data(k), problem.k_batch = k.stride(0), problem.k_head = k.stride(1), problem.k_row = k.stride(2);
  problem.v = bf16_data(v), problem.v_batch = v.stride(0), problem.v_head = v.stride(1), problem.v_row = v.stride(2);
  problem.out = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  problem.out_batch = out.stride(0), problem.out_head = out.stride(1), problem.out_row = out.stride(2);
  problem.scale = static_cast<float>(scale);
  if (bias.defined()) {
    problem.bias = bias.data_ptr<float>();
    problem.bias_batch = bias.stride(0), problem.bias_head = bias.stride(1);
    problem.bias_row = bias.size(2) == 1 ? 0 : bias.stride(2);
  }
  fused_attention(problem);
}

// --- float32 softmax of bfloat16 score rows ---------------------------------------

float bf16_to_float(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

// Round to nearest even, as c10::BFloat16 does; NaN stays NaN.
uint16_t float_to_bf16(float value) {
  uint32_t u = std::bit_cast<uint32_t>(value);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fc0;
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

// e^x for x <= 0: x = n·ln2 + r with |r| <= ln2/2, e^r by its degree-6
// series (relative error about 2e-7), 2^n through the exponent bits. Written
// without calls or branches so that the loops below vectorise; below -87 the
// result is 0 (float32 would be denormal there).
inline float exp_nonpositive(float x) {
  const float clamped = x < -87.0f ? -87.0f : x;
  const float t = clamped * 1.44269504088896341f;
  const float n = (t + 12582912.0f) - 12582912.0f;  // round to nearest
  const float r = (clamped - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float er = p * r * r + r + 1.0f;
  const float two_n = std::bit_cast<float>(static_cast<int32_t>(n + 127.0f) << 23);
  return x < -87.0f ? 0.0f : er * two_n;
}

constexpr int kLanes = 16;

// One row: x = scale·score (+ bias), p = e^(x − max) / Σ, written back in
// bfloat16 over the scores. `work` holds n floats. Lane-wise maxima and sums
// keep the reductions vectorisable without reassociating float math.
template <bool kBias>
inline void softmax_row(uint16_t* row, const float* bias, int64_t n, float scale, float* work) {
  float lane_max[kLanes];
  for (float& m : lane_max) m = -std::numeric_limits<float>::infinity();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      float x = scale * bf16_to_float(row[i + j]);
      if constexpr (kBias) x += bias[i + j];
      work[i + j] = x;
      lane_max[j] = lane_max[j] > x ? lane_max[j] : x;
    }
  }
  float max = -std::numeric_limits<float>::infinity();
  for (; i < n; ++i) {
    float x = scale * bf16_to_float(row[i]);
    if constexpr (kBias) x += bias[i];
    work[i] = x;
    max = max > x ? max : x;
  }
  for (float m : lane_max) max = max > m ? max : m;

  float lane_sum[kLanes] = {};
  i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float e = exp_nonpositive(work[i + j] - max);
      work[i + j] = e;
      lane_sum[j] += e;
    }
  }
  float sum = 0.0f;
  for (; i < n; ++i) {
    const float e = exp_nonpositive(work[i] - max);
    work[i] = e;
    sum += e;
  }
  for (float s : lane_sum) sum += s;

  const float inverse = 1.0f / sum;
  for (int64_t k = 0; k < n; ++k) row[k] = float_to_bf16(work[k] * inverse);
}

// Rows [begin, end) of a score block; bias_row(r) gives row r's bias.
KIVO_ISA_CLONES("avx512f", "avx2", void, softmax_rows,
                (uint16_t* scores, int64_t begin, int64_t end, int64_t n, float scale, const float* const* bias_rows),
                (scores, begin, end, n, scale, bias_rows)) {
  thread_local std::vector<float> work;
  if (static_cast<int64_t>(work.size()) < n) work.resize(static_cast<size_t>(n));
  for (int64_t r = begin; r < end; ++r) {
    if (bias_rows) {
      softmax_row<true>(scores + r * n, bias_rows[r], n, scale, work.data());
    } else {
      softmax_row<false>(scores + r * n, nullptr, n, scale, work.data());
    }
  }
}

// Query blocks of at most `limit` rows, of balanced sizes.
int64_t balanced_block(int64_t total, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, std::max<int64_t>(1, total));
  const int64_t blocks = (total + limit - 1) / limit;
  return (total + blocks - 1) / blocks;
}

// Scores of one block on the bfloat16 path: about a core's L2 cache, so the
// score product, its softmax and the value product run on scores that never
// leave the cache.
constexpr int64_t kCacheBlockBytes = int64_t{1} << 20;

// The bfloat16 path. Each task is one query block of one head: its score
// product, softmax and value product run on one thread, and the intra-op
// threads share the tasks. Operands and results are contiguous pieces of
// their tensors (the keys are read transposed in place), so nothing is
// copied per block; each thread reuses one score buffer.
Tensor attention_bf16(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, double scale,
                      const AttentionOptions& options) {
  const int64_t input_rank = q_in.dim();
  const bool fused = use_fused(options);
  // The fused kernel reads any strides; the products want dense operands.
  const Tensor q = fused ? with_unit_last_stride(as_rank4(q_in)) : as_rank4(q_in).contiguous();  // [B, H, T, d]
  const Tensor k = fused ? with_unit_last_stride(as_rank4(k_in)) : as_rank4(k_in).contiguous();  // [B, H, S, d]
  const Tensor v = fused ? with_unit_last_stride(as_rank4(v_in)) : as_rank4(v_in).contiguous();  // [B, H, S, dv]
  const int64_t batch = q.size(0), heads = q.size(1), queries = q.size(2), keys = k.size(2), value_width = v.size(3);

  Tensor out = at::empty({batch, heads, queries, value_width}, q.options());
  if (out.numel() == 0) return input_rank == 3 ? out.squeeze(0) : out;
  if (keys == 0) return input_rank == 3 ? out.zero_().squeeze(0) : out.zero_();  // an empty sum

  Tensor bias;
  if (options.bias) {
    bias = bias_as_rank4(*options.bias, input_rank).to(at::kFloat).contiguous();
    TORCH_CHECK(bias.size(2) == 1 || bias.size(2) == queries, "attention bias rows ", bias.size(2),
                " do not match ", queries, " queries");
    bias = with_unit_last_stride(bias.expand({batch, heads, bias.size(2), keys}));  // a view unless keys broadcast
  }
  if (fused && q.size(3) > 0) {
    run_fused(q, k, v, out, scale, bias);
    return input_rank == 3 ? out.squeeze(0) : out;
  }

  // The block size depends on the shapes and options only, never on the
  // thread count, so a result is the same whatever the threads.
  const int64_t row_bytes = keys * 2;
  const int64_t block_bytes = std::min(kCacheBlockBytes, options.score_budget_bytes);
  const int64_t query_block = options.query_block > 0
                                  ? std::min(options.query_block, queries)
                                  : balanced_block(queries, std::max<int64_t>(1, block_bytes / row_bytes));
  const int64_t query_blocks = (queries + query_block - 1) / query_block;
  const int64_t tasks = batch * heads * query_blocks;
  const int64_t threads = std::max<int64_t>(1, std::min<int64_t>(at::get_num_threads(), tasks));
  Tensor score_buffers = at::empty({threads, query_block * keys}, q.options());

  const float fscale = static_cast<float>(scale);
  const bool inference = c10::InferenceMode::is_enabled();
  at::parallel_for(0, tasks, 1, [&](int64_t begin, int64_t end) {
    // Thread-local modes do not follow the work to the pool's threads.
    std::optional<c10::InferenceMode> inference_mode;
    if (inference) inference_mode.emplace();
    const int64_t thread = std::min<int64_t>(at::get_thread_num(), threads - 1);
    Tensor buffer = score_buffers[thread];
    std::vector<const float*> bias_rows;
    for (int64_t task = begin; task < end; ++task) {
      const int64_t b = task / (heads * query_blocks);
      const int64_t h = task / query_blocks % heads;
      const int64_t t0 = task % query_blocks * query_block;
      const int64_t tb = std::min(query_block, queries - t0);
      Tensor scores = buffer.narrow(0, 0, tb * keys).view({tb, keys});
      at::mm_out(scores, q[b][h].narrow(0, t0, tb), k[b][h].t());
      bias_rows.clear();
      if (bias.defined()) {
        const float* base = bias.data_ptr<float>() + b * bias.stride(0) + h * bias.stride(1);
        const int64_t row_stride = bias.size(2) != 1 ? bias.stride(2) : 0;
        for (int64_t t = 0; t < tb; ++t) bias_rows.push_back(base + (t0 + t) * row_stride);
      }
      softmax_rows(reinterpret_cast<uint16_t*>(scores.data_ptr<at::BFloat16>()), 0, tb, keys, fscale,
                   bias_rows.empty() ? nullptr : bias_rows.data());
      Tensor destination = out[b][h].narrow(0, t0, tb);
      at::mm_out(destination, scores, v[b][h]);
    }
  });
  return input_rank == 3 ? out.squeeze(0) : out;
}
// --- token-major attention on oneDNN products over strided operands -------------

using onednn::cpu_engine;

// A bfloat16 product c = a·b with float32 accumulation, a [rows, inner] and
// c [rows, cols] with unit column strides, b with any strides: one head's
// slice of a token-major tensor, or its transpose, is read where it lies.
struct ProductLayout {
  int64_t rows, inner, cols;
  int64_t a_row, b_row, b_col, c_row;
  auto operator<=>(const ProductLayout&) const = default;

  dnnl::memory::desc a() const { return {{rows, inner}, dnnl::memory::data_type::bf16, dnnl::memory::dims{a_row, 1}}; }
  dnnl::memory::desc b() const {
    return {{inner, cols}, dnnl::memory::data_type::bf16, dnnl::memory::dims{b_row, b_col}};
  }
  dnnl::memory::desc c() const { return {{rows, cols}, dnnl::memory::data_type::bf16, dnnl::memory::dims{c_row, 1}}; }
};

// A built product and the scratch memory one run of it needs. Products run
// with scratch memory of the caller's (oneDNN's own is shared between
// threads), so one product can run on every thread at once.
struct Product {
  dnnl::matmul primitive;
  dnnl::memory::desc scratch;
};

// Products are built once per layout and shared by every call and thread.
// A product built outside a parallel region splits its work over the
// intra-op threads, and run inside one it would do only the first share:
// products for the pool's threads are built there, and kept apart.
Product product_for(const ProductLayout& layout) {
  static std::mutex mutex;
  static std::map<std::pair<ProductLayout, bool>, Product> products;
  const auto key = std::make_pair(layout, at::in_parallel_region());
  std::lock_guard lock(mutex);
  if (auto found = products.find(key); found != products.end()) return found->second;
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::matmul::primitive_desc description(dnnl::matmul::desc(layout.a(), layout.b(), layout.c()), attributes,
                                                 cpu_engine());
  Product product{dnnl::matmul(description), description.scratchpad_desc()};
  products.emplace(key, product);
  return product;
}

void run_product(const Product& product, const ProductLayout& layout, const void* a, const void* b, void* c,
                 void* scratch, dnnl::stream& stream) {
  dnnl::memory a_memory(layout.a(), cpu_engine(), const_cast<void*>(a));
  dnnl::memory b_memory(layout.b(), cpu_engine(), const_cast<void*>(b));
  dnnl::memory c_memory(layout.c(), cpu_engine(), c);
  dnnl::memory scratch_memory(product.scratch, cpu_engine(), scratch);
  product.primitive.execute(stream, {{DNNL_ARG_SRC, a_memory},
                                     {DNNL_ARG_WEIGHTS, b_memory},
                                     {DNNL_ARG_DST, c_memory},
                                     {DNNL_ARG_SCRATCHPAD, scratch_memory}});
}

// Rows of a [B, N, W] tensor at a uniform stride with contiguous elements.
Tensor with_unit_inner_stride(const Tensor& t) { return t.stride(2) == 1 ? t : t.contiguous(); }

Tensor attention_tokens_bf16(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, int64_t heads, double scale,
                             const AttentionOptions& options) {
  const Tensor q = with_unit_inner_stride(q_in), k = with_unit_inner_stride(k_in), v = with_unit_inner_stride(v_in);
  const int64_t batch = q.size(0), queries = q.size(1), keys = k.size(1);
  const int64_t width = q.size(2) / heads, value_width = v.size(2) / heads;
  Tensor out = at::empty({batch, queries, heads * value_width}, q.options());

  Tensor bias;
  if (options.bias) {
    bias = bias_as_rank4(*options.bias, 4).to(at::kFloat).contiguous();
    TORCH_CHECK(bias.size(2) == 1 || bias.size(2) == queries, "attention bias rows ", bias.size(2),
                " do not match ", queries, " queries");
    bias = with_unit_last_stride(bias.expand({batch, heads, bias.size(2), keys}));
  }
  if (use_fused(options)) {
    // Head h of a token-major tensor is columns [h·w, (h + 1)·w) of each row.
    auto heads_view = [&](const Tensor& t, int64_t w) {
      return t.as_strided({batch, heads, t.size(1), w}, {t.stride(0), w, t.stride(1), 1});
    };
    Tensor out_heads = heads_view(out, value_width);
    run_fused(heads_view(q, width), heads_view(k, width), heads_view(v, value_width), out_heads, scale, bias);
    return out;
  }

  const int64_t row_bytes = keys * 2;
  const int64_t block_bytes = std::min(kCacheBlockBytes, options.score_budget_bytes);
  const int64_t query_block = options.query_block > 0
                                  ? std::min(options.query_block, queries)
                                  : balanced_block(queries, std::max<int64_t>(1, block_bytes / row_bytes));
  const int64_t query_blocks = (queries + query_block - 1) / query_block;
  const int64_t tasks = batch * heads * query_blocks;
  const int64_t threads = std::max<int64_t>(1, std::min<int64_t>(at::get_num_threads(), tasks));
  Tensor score_buffers = at::empty({threads, query_block * keys}, q.options());

  // Scores: q rows of one head times that head's keys read transposed in
  // place; values: probabilities times the head's values, written into the
  // head's columns of the token-major result.
  auto score_layout = [&](int64_t rows) {
    return ProductLayout{rows, width, keys, q.stride(1), 1, k.stride(1), keys};
  };
  auto value_layout = [&](int64_t rows) {
    return ProductLayout{rows, keys, value_width, keys, v.stride(1), 1, out.stride(1)};
  };
  const int64_t last_rows = queries - (query_blocks - 1) * query_block;

  const auto* q_data = reinterpret_cast<const uint16_t*>(q.data_ptr<at::BFloat16>());
  const auto* k_data = reinterpret_cast<const uint16_t*>(k.data_ptr<at::BFloat16>());
  const auto* v_data = reinterpret_cast<const uint16_t*>(v.data_ptr<at::BFloat16>());
  auto* out_data = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  auto* buffers = reinterpret_cast<uint16_t*>(score_buffers.data_ptr<at::BFloat16>());
  const float fscale = static_cast<float>(scale);
  at::parallel_for(0, tasks, 1, [&](int64_t begin, int64_t end) {
    const int64_t thread = std::min<int64_t>(at::get_thread_num(), threads - 1);
    uint16_t* scores = buffers + thread * query_block * keys;
    dnnl::stream stream(cpu_engine());
    const Product score_full = product_for(score_layout(query_block));
    const Product value_full = product_for(value_layout(query_block));
    const Product score_last = product_for(score_layout(last_rows));
    const Product value_last = product_for(value_layout(last_rows));
    size_t scratch_bytes = 1;
    for (const Product* p : {&score_full, &value_full, &score_last, &value_last}) {
      scratch_bytes = std::max(scratch_bytes, p->scratch.get_size());
    }
    std::vector<uint8_t> scratch(scratch_bytes);
    std::vector<const float*> bias_rows;
    for (int64_t task = begin; task < end; ++task) {
      const int64_t b = task / (heads * query_blocks);
      const int64_t h = task / query_blocks % heads;
      const int64_t t0 = task % query_blocks * query_block;
      const int64_t tb = std::min(query_block, queries - t0);
      const bool last = tb != query_block;
      run_product(last ? score_last : score_full, score_layout(tb),
                  q_data + b * q.stride(0) + t0 * q.stride(1) + h * width, k_data + b * k.stride(0) + h * width,
                  scores, scratch.data(), stream);
      bias_rows.clear();
      if (bias.defined()) {
        const float* base = bias.data_ptr<float>() + b * bias.stride(0) + h * bias.stride(1);
        const int64_t row_stride = bias.size(2) != 1 ? bias.stride(2) : 0;
        for (int64_t t = 0; t < tb; ++t) bias_rows.push_back(base + (t0 + t) * row_stride);
      }
      softmax_rows(scores, 0, tb, keys, fscale, bias_rows.empty() ? nullptr : bias_rows.data());
      run_product(last ? value_last : value_full, value_layout(tb), scores, v_data + b * v.stride(0) + h * value_width,
                  out_data + b * out.stride(0) + t0 * out.stride(1) + h * value_width, scratch.data(), stream);
    }
    stream.wait();
  });
  return out;
}
}  // namespace

std::string_view attention_kernel_name() {
  if (!fused_attention_supported()) return "products";
  return fused_attention_tiles() ? "fused-amx" : "fused-avx512";
}

Tensor attention_whole(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                       const std::optional<Tensor>& bias) {
  check_shapes(q, k, v);
  const auto out_type = q.scalar_type();
  Tensor q32 = q.to(at::kFloat);
  Tensor kt = k.to(at::kFloat).transpose(-2, -1) * scale;
  Tensor scores = at::matmul(q32, kt);
  if (bias) {
    const Tensor b = q.dim() == 3 ? bias_as_rank4(*bias, 3).squeeze(0) : *bias;
    scores = scores + b.to(at::kFloat);
  }
  Tensor probabilities = at::softmax(scores, -1);
  return at::matmul(probabilities, v.to(at::kFloat)).to(out_type);
}

Tensor attention(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, double scale,
                 const AttentionOptions& options) {
  RECORD_FUNCTION("kivo::attention", std::vector<c10::IValue>());
  check_shapes(q_in, k_in, v_in);
  if (q_in.scalar_type() == at::kBFloat16 && k_in.scalar_type() == at::kBFloat16 &&
      v_in.scalar_type() == at::kBFloat16 && bf16_path(options)) {
    return attention_bf16(q_in, k_in, v_in, scale, options);
  }
  const int64_t input_rank = q_in.dim();
  const Tensor q = as_rank4(q_in).to(at::kFloat);
  const Tensor kt = as_rank4(k_in).to(at::kFloat).mul(scale).transpose(-2, -1);  // [B, H, d, S]
  const Tensor v = as_rank4(v_in).to(at::kFloat);
  const int64_t batch = q.size(0), heads = q.size(1), queries = q.size(2), keys = kt.size(3), value_width = v.size(3);

  Tensor out = at::empty({batch, heads, queries, value_width}, q_in.options());
  if (out.numel() == 0) return input_rank == 3 ? out.squeeze(0) : out;

  std::optional<Tensor> bias;
  if (options.bias) {
    Tensor b = bias_as_rank4(*options.bias, input_rank).to(at::kFloat);
    const int64_t bias_rows = b.size(2);
    TORCH_CHECK(bias_rows == 1 || bias_rows == queries, "attention bias rows ", bias_rows, " do not match ", queries,
                " queries");
    bias = b.expand({batch, heads, bias_rows, keys});  // a view: nothing is copied
  }

  // Rows of scores (one query of one head) that fit the budget.
  const int64_t row_bytes = std::max<int64_t>(1, keys) * int64_t{sizeof(float)};
  const int64_t rows_budget = std::max<int64_t>(1, options.score_budget_bytes / row_bytes);
  int64_t query_block = options.query_block > 0 ? std::min(options.query_block, queries)
                                                : std::min(queries, std::max<int64_t>(1, rows_budget / heads));
  // Very long keys: keep a useful matrix height and split the heads instead.
  const int64_t min_block = std::min<int64_t>(queries, 128);
  if (options.query_block <= 0 && query_block < min_block) query_block = min_block;
  const int64_t head_block = std::clamp<int64_t>(rows_budget / query_block, 1, heads);

  // One score and one result buffer, reused by every block.
  Tensor score_buffer = at::empty({head_block * query_block * keys}, q.options());
  Tensor result_buffer = at::empty({head_block * query_block * value_width}, q.options());

  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t h0 = 0; h0 < heads; h0 += head_block) {
      const int64_t hb = std::min(head_block, heads - h0);
      const Tensor kt_block = kt[b].narrow(0, h0, hb);
      const Tensor v_block = v[b].narrow(0, h0, hb);
      for (int64_t t0 = 0; t0 < queries; t0 += query_block) {
        const int64_t tb = std::min(query_block, queries - t0);
        Tensor scores = score_buffer.narrow(0, 0, hb * tb * keys).view({hb, tb, keys});
        at::bmm_out(scores, q[b].narrow(0, h0, hb).narrow(1, t0, tb), kt_block);
        if (bias) {
          Tensor bias_block = (*bias)[b].narrow(0, h0, hb);
          if (bias_block.size(1) != 1) bias_block = bias_block.narrow(1, t0, tb);
          scores.add_(bias_block);
        }
        at::_softmax_out(scores, scores, -1, false);
        Tensor result = result_buffer.narrow(0, 0, hb * tb * value_width).view({hb, tb, value_width});
        at::bmm_out(result, scores, v_block);
        out[b].narrow(0, h0, hb).narrow(1, t0, tb).copy_(result);
      }
    }
  }
  return input_rank == 3 ? out.squeeze(0) : out;
}

}  // namespace kivo::tensor

namespace kivo::tensor {

Tensor attention_tokens(const Tensor& q, const Tensor& k, const Tensor& v, int64_t heads, double scale,
                        const AttentionOptions& options) {
  RECORD_FUNCTION("kivo::attention", std::vector<c10::IValue>());
  TORCH_CHECK(q.dim() == 3 && k.dim() == 3 && v.dim() == 3, "token-major attention expects [B, T, H·d] inputs, got ",
              q.sizes(), ", ", k.sizes(), ", ", v.sizes());
  TORCH_CHECK(heads >= 1 && q.size(2) % heads == 0 && k.size(2) == q.size(2) && v.size(2) % heads == 0,
              "token-major attention: widths ", q.size(2), ", ", k.size(2), ", ", v.size(2), " do not split into ",
              heads, " heads");
  TORCH_CHECK(k.size(0) == q.size(0) && v.size(0) == q.size(0) && v.size(1) == k.size(1),
              "token-major attention expects one batch and as many values as keys, got ", q.sizes(), ", ", k.sizes(),
              ", ", v.sizes());
  const int64_t batch = q.size(0), queries = q.size(1), keys = k.size(1);
  const bool fast = q.scalar_type() == at::kBFloat16 && k.scalar_type() == at::kBFloat16 &&
                    v.scalar_type() == at::kBFloat16 && queries > 0 && keys > 0 && q.size(2) > 0 && v.size(2) > 0 &&
                    bf16_path(options);
  if (fast) return attention_tokens_bf16(q, k, v, heads, scale, options);
  // Other types and empty shapes: the head-major path.
  auto split = [&](const Tensor& t) { return t.reshape({batch, t.size(1), heads, t.size(2) / heads}).transpose(1, 2); };
  const Tensor out = attention(split(q), split(k), split(v), scale, options);  // [B, H, T, dv]
  return out.transpose(1, 2).reshape({batch, queries, v.size(2)});
}

}  // namespace kivo::tensor

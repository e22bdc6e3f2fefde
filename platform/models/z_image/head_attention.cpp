#include "platform/models/z_image/head_attention.h"

#include "platform/models/z_image/float_rows.h"

// at::parallel_for runs through OpenMP in this libtorch and is expanded in
// the calling file: this file is built with -fopenmp (see CMakeLists.txt).
#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace kivo::models::z_image {

namespace {

using namespace float_rows;
using dnnl::memory;
using DataType = memory::data_type;

constexpr int64_t kQueryBlock = 128;

const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

memory::desc dense(int64_t rows, int64_t cols) { return {{rows, cols}, DataType::bf16, memory::dims{cols, 1}}; }

struct Product {
  dnnl::matmul primitive;
  memory::desc scratch;
};

// The products of one problem size: the blocked layouts of keys and values
// and the score and value products for a full and the last query block.
struct Products {
  memory::desc keys, values;
  Product score_full, value_full, score_last, value_last;
};

// Built once per size inside the pool's threads, where oneDNN products run
// on the calling thread alone (built outside, a product would split its
// work over threads it then cannot use).
Products products_for(int64_t width, int64_t key_count, int64_t block, int64_t last) {
  static std::mutex mutex;
  static std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, bool>, Products> cache;
  const auto key = std::make_tuple(width, key_count, block, last, at::in_parallel_region());
  std::lock_guard lock(mutex);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const memory::desc any_keys({width, key_count}, DataType::bf16, memory::format_tag::any);
  const memory::desc any_values({key_count, width}, DataType::bf16, memory::format_tag::any);
  const dnnl::matmul::primitive_desc score_full(
      dnnl::matmul::desc(dense(block, width), any_keys, dense(block, key_count)), attributes, cpu_engine());
  const dnnl::matmul::primitive_desc value_full(
      dnnl::matmul::desc(dense(block, key_count), any_values, dense(block, width)), attributes, cpu_engine());
  Products p;
  p.keys = score_full.weights_desc();
  p.values = value_full.weights_desc();
  const dnnl::matmul::primitive_desc score_last(
      dnnl::matmul::desc(dense(last, width), p.keys, dense(last, key_count)), attributes, cpu_engine());
  const dnnl::matmul::primitive_desc value_last(
      dnnl::matmul::desc(dense(last, key_count), p.values, dense(last, width)), attributes, cpu_engine());
  p.score_full = {dnnl::matmul(score_full), score_full.scratchpad_desc()};
  p.value_full = {dnnl::matmul(value_full), value_full.scratchpad_desc()};
  p.score_last = {dnnl::matmul(score_last), score_last.scratchpad_desc()};
  p.value_last = {dnnl::matmul(value_last), value_last.scratchpad_desc()};
  cache.emplace(key, p);
  return p;
}

void run(const Product& product, const memory::desc& a_desc, const void* a, const memory::desc& b_desc,
         const void* b, const memory::desc& c_desc, void* c, void* scratch, dnnl::stream& stream) {
  product.primitive.execute(stream, {{DNNL_ARG_SRC, memory(a_desc, cpu_engine(), const_cast<void*>(a))},
                                     {DNNL_ARG_WEIGHTS, memory(b_desc, cpu_engine(), const_cast<void*>(b))},
                                     {DNNL_ARG_DST, memory(c_desc, cpu_engine(), c)},
                                     {DNNL_ARG_SCRATCHPAD, memory(product.scratch, cpu_engine(), scratch)}});
}

// One score row in place: p = e^(scale·s − max) / Σ, in float32 through
// `work` (n floats). Lane-wise maxima and sums keep the reductions
// vectorisable.
KIVO_INLINE void softmax_row(uint16_t* row, int64_t n, float scale, float* work) {
  float lane_max[kLanes];
  for (float& m : lane_max) m = -std::numeric_limits<float>::infinity();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float x = scale * load(row, i + j);
      work[i + j] = x;
      lane_max[j] = lane_max[j] > x ? lane_max[j] : x;
    }
  }
  float max = -std::numeric_limits<float>::infinity();
  for (; i < n; ++i) {
    const float x = scale * load(row, i);
    work[i] = x;
    max = max > x ? max : x;
  }
  for (float m : lane_max) max = max > m ? max : m;
  float lane_sum[kLanes] = {};
  i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float e = exp_clamped(work[i + j] - max);
      work[i + j] = e;
      lane_sum[j] += e;
    }
  }
  float sum = 0.0f;
  for (; i < n; ++i) {
    const float e = exp_clamped(work[i] - max);
    work[i] = e;
    sum += e;
  }
  for (float s : lane_sum) sum += s;
  const float inverse = 1.0f / sum;
  for (int64_t k = 0; k < n; ++k) store(row, k, work[k] * inverse);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void softmax_rows(uint16_t* scores, int64_t rows,
                                                                                int64_t n, float scale,
                                                                                float* work) {
  for (int64_t r = 0; r < rows; ++r) softmax_row(scores + r * n, n, scale, work);
}

}  // namespace

Tensor head_attention(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, int64_t heads, double scale) {
  RECORD_FUNCTION("kivo::z_image_attention", std::vector<c10::IValue>());
  TORCH_CHECK(q_in.dim() == 3 && k_in.dim() == 3 && v_in.dim() == 3, "attention expects [B, T, H·d] inputs, got ",
              q_in.sizes(), ", ", k_in.sizes(), ", ", v_in.sizes());
  TORCH_CHECK(q_in.scalar_type() == at::kBFloat16 && k_in.scalar_type() == at::kBFloat16 &&
                  v_in.scalar_type() == at::kBFloat16,
              "head attention expects bfloat16 inputs");
  TORCH_CHECK(heads >= 1 && q_in.size(2) % heads == 0 && k_in.size(2) == q_in.size(2) &&
                  v_in.size(2) == q_in.size(2),
              "attention widths ", q_in.size(2), ", ", k_in.size(2), ", ", v_in.size(2), " do not split into ",
              heads, " heads of one width");
  TORCH_CHECK(k_in.size(0) == q_in.size(0) && v_in.size(0) == q_in.size(0) && v_in.size(1) == k_in.size(1),
              "attention expects one batch and as many values as keys, got ", q_in.sizes(), ", ", k_in.sizes(),
              ", ", v_in.sizes());
  auto unit_inner = [](const Tensor& t) { return t.stride(2) == 1 ? t : t.contiguous(); };
  const Tensor q = unit_inner(q_in), k = unit_inner(k_in), v = unit_inner(v_in);
  const int64_t batch = q.size(0), queries = q.size(1), keys = k.size(1), width = q.size(2) / heads;
  Tensor out = at::empty({batch, queries, heads * width}, q.options());
  if (out.numel() == 0) return out;
  if (keys == 0) return out.zero_();  // an empty sum

  const int64_t blocks = (queries + kQueryBlock - 1) / kQueryBlock;
  const int64_t block = (queries + blocks - 1) / blocks;  // balanced sizes
  const int64_t last = queries - (blocks - 1) * block;
  const auto* q_data = static_cast<const uint16_t*>(q.data_ptr());
  const auto* k_data = static_cast<const uint16_t*>(k.data_ptr());
  const auto* v_data = static_cast<const uint16_t*>(v.data_ptr());
  auto* out_data = static_cast<uint16_t*>(out.data_ptr());
  const int64_t q_row = q.stride(1), k_row = k.stride(1), v_row = v.stride(1), out_row = out.stride(1);
  const float fscale = static_cast<float>(scale);

  at::parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
    const Products p = products_for(width, keys, block, last);
    size_t scratch_bytes = 1;
    for (const Product* product : {&p.score_full, &p.value_full, &p.score_last, &p.value_last}) {
      scratch_bytes = std::max(scratch_bytes, product->scratch.get_size());
    }
    std::vector<uint8_t> scratch(scratch_bytes);
    std::vector<uint8_t> packed_keys(p.keys.get_size()), packed_values(p.values.get_size());
    std::vector<uint16_t> query_rows(static_cast<size_t>(block * width)), result_rows(query_rows.size());
    std::vector<uint16_t> scores(static_cast<size_t>(block * keys));
    std::vector<float> work(static_cast<size_t>(keys));
    dnnl::stream stream(cpu_engine());
    for (int64_t task = begin; task < end; ++task) {
      const int64_t b = task / heads, h = task % heads;
      // This head's keys (read as kᵀ) and values, laid out once for all of
      // its query blocks.
      memory key_source({{width, keys}, DataType::bf16, memory::dims{1, k_row}}, cpu_engine(),
                        const_cast<uint16_t*>(k_data + b * k.stride(0) + h * width));
      memory key_packed(p.keys, cpu_engine(), packed_keys.data());
      dnnl::reorder(key_source, key_packed).execute(stream, key_source, key_packed);
      memory value_source({{keys, width}, DataType::bf16, memory::dims{v_row, 1}}, cpu_engine(),
                          const_cast<uint16_t*>(v_data + b * v.stride(0) + h * width));
      memory value_packed(p.values, cpu_engine(), packed_values.data());
      dnnl::reorder(value_source, value_packed).execute(stream, value_source, value_packed);
      for (int64_t t0 = 0; t0 < queries; t0 += block) {
        const int64_t rows = std::min(block, queries - t0);
        const bool full = rows == block;
        const uint16_t* q_rows = q_data + b * q.stride(0) + t0 * q_row + h * width;
        for (int64_t r = 0; r < rows; ++r) {
          std::memcpy(query_rows.data() + r * width, q_rows + r * q_row, static_cast<size_t>(width) * 2);
        }
        run(full ? p.score_full : p.score_last, dense(rows, width), query_rows.data(), p.keys, packed_keys.data(),
            dense(rows, keys), scores.data(), scratch.data(), stream);
        softmax_rows(scores.data(), rows, keys, fscale, work.data());
        run(full ? p.value_full : p.value_last, dense(rows, keys), scores.data(), p.values, packed_values.data(),
            dense(rows, width), result_rows.data(), scratch.data(), stream);
        uint16_t* o_rows = out_data + b * out.stride(0) + t0 * out_row + h * width;
        for (int64_t r = 0; r < rows; ++r) {
          std::memcpy(o_rows + r * out_row, result_rows.data() + r * width, static_cast<size_t>(width) * 2);
        }
      }
    }
    stream.wait();
  });
  return out;
}

}  // namespace kivo::models::z_image

#include "core/models/mmdit/joint_attention.h"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace kivo_core::models::mmdit {

namespace {

using dnnl::memory;
using DataType = memory::data_type;

const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

memory::desc dense(int64_t rows, int64_t cols) {
  return memory::desc({rows, cols}, DataType::bf16, memory::dims{cols, 1});
}

// The keys [S, d] of one head read as the [d, S] matrix kᵀ.
memory::desc transposed(int64_t rows, int64_t cols) {
  return memory::desc({rows, cols}, DataType::bf16, memory::dims{1, rows});
}

// The three steps of one block of `rows` queries against `keys` keys.
struct Steps {
  dnnl::matmul scores;
  dnnl::softmax_v2_forward softmax;
  dnnl::matmul values;
  size_t scratch_bytes = 1;
};

// Built once per shape and shared by every call and thread. A primitive
// built outside a parallel region splits its work over the intra-op threads
// and would do only the first share inside one: the pool's are kept apart.
Steps steps_for(int64_t rows, int64_t keys, int64_t width, float scale) {
  static std::mutex mutex;
  static std::map<std::tuple<int64_t, int64_t, int64_t, float, bool>, Steps> built;
  const auto key = std::make_tuple(rows, keys, width, scale, at::in_parallel_region());
  std::lock_guard lock(mutex);
  if (auto found = built.find(key); found != built.end()) return found->second;
  dnnl::primitive_attr scaled;
  scaled.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  scaled.set_output_scales(0, {scale});
  dnnl::primitive_attr plain;
  plain.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::matmul::primitive_desc scores(
      dnnl::matmul::desc(dense(rows, width), transposed(width, keys), dense(rows, keys)), scaled, cpu_engine());
  const dnnl::softmax_v2_forward::primitive_desc softmax(
      dnnl::softmax_v2_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::softmax_accurate,
                                     dense(rows, keys), dense(rows, keys), 1),
      plain, cpu_engine());
  const dnnl::matmul::primitive_desc values(
      dnnl::matmul::desc(dense(rows, keys), dense(keys, width), dense(rows, width)), plain, cpu_engine());
  Steps steps{dnnl::matmul(scores), dnnl::softmax_v2_forward(softmax), dnnl::matmul(values), 1};
  for (const auto& desc : {scores.scratchpad_desc(), softmax.scratchpad_desc(), values.scratchpad_desc()}) {
    steps.scratch_bytes = std::max(steps.scratch_bytes, desc.get_size());
  }
  return built.emplace(key, steps).first->second;
}

// Scores of one block: about a core's L2 cache.
constexpr int64_t kBlockBytes = int64_t{1} << 20;

// Query blocks of at most `limit` rows, of balanced sizes.
int64_t balanced_block(int64_t total, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, std::max<int64_t>(1, total));
  const int64_t blocks = (total + limit - 1) / limit;
  return (total + blocks - 1) / blocks;
}

// [B, L, H·d] → dense [B, H, L, d].
Tensor heads_first(const Tensor& t, int64_t heads) {
  return t.view({t.size(0), t.size(1), heads, t.size(2) / heads}).permute({0, 2, 1, 3}).contiguous();
}

}  // namespace

Tensor joint_attention_bf16(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, int64_t heads, double scale) {
  RECORD_FUNCTION("mmdit::joint_attention", std::vector<c10::IValue>());
  TORCH_CHECK(q_in.dim() == 3 && k_in.dim() == 3 && v_in.dim() == 3 && q_in.scalar_type() == at::kBFloat16 &&
                  k_in.scalar_type() == at::kBFloat16 && v_in.scalar_type() == at::kBFloat16,
              "joint attention expects bfloat16 [B, T, H·d] inputs, got ", q_in.sizes(), ", ", k_in.sizes(), ", ",
              v_in.sizes());
  TORCH_CHECK(heads >= 1 && q_in.size(2) % heads == 0 && k_in.size(2) == q_in.size(2) &&
                  v_in.size(2) == q_in.size(2) && k_in.size(0) == q_in.size(0) && v_in.size(0) == q_in.size(0) &&
                  v_in.size(1) == k_in.size(1),
              "joint attention: shapes ", q_in.sizes(), ", ", k_in.sizes(), ", ", v_in.sizes(), " with ", heads,
              " heads");
  const int64_t batch = q_in.size(0), queries = q_in.size(1), keys = k_in.size(1), width = q_in.size(2) / heads;
  TORCH_CHECK(queries > 0 && keys > 0 && width > 0, "joint attention over empty shapes ", q_in.sizes(), ", ",
              k_in.sizes());
  const Tensor q = heads_first(q_in, heads), k = heads_first(k_in, heads), v = heads_first(v_in, heads);
  Tensor out = at::empty({batch, heads, queries, width}, q.options());

  // The block size depends on the shapes only, never on the thread count,
  // so a result is the same whatever the threads.
  const int64_t query_block = balanced_block(queries, std::max<int64_t>(1, kBlockBytes / (keys * 2)));
  const int64_t query_blocks = (queries + query_block - 1) / query_block;
  const int64_t last_rows = queries - (query_blocks - 1) * query_block;
  const int64_t tasks = batch * heads * query_blocks;
  const float fscale = static_cast<float>(scale);

  const auto* q_data = static_cast<const uint16_t*>(q.data_ptr());
  const auto* k_data = static_cast<const uint16_t*>(k.data_ptr());
  const auto* v_data = static_cast<const uint16_t*>(v.data_ptr());
  auto* out_data = static_cast<uint16_t*>(out.data_ptr());
  at::parallel_for(0, tasks, 1, [&](int64_t begin, int64_t end) {
    const Steps full = steps_for(query_block, keys, width, fscale);
    const Steps last = steps_for(last_rows, keys, width, fscale);
    std::vector<uint16_t> scores(static_cast<size_t>(query_block * keys));
    std::vector<uint8_t> scratch(std::max(full.scratch_bytes, last.scratch_bytes));
    dnnl::stream stream(cpu_engine());
    for (int64_t task = begin; task < end; ++task) {
      const int64_t head = task / query_blocks;  // b·H + h
      const int64_t t0 = task % query_blocks * query_block;
      const int64_t rows = std::min(query_block, queries - t0);
      const Steps& steps = rows == query_block ? full : last;
      const memory scratch_memory({{static_cast<int64_t>(scratch.size())}, DataType::u8, {1}}, cpu_engine(),
                                  scratch.data());
      const memory q_memory(dense(rows, width), cpu_engine(),
                            const_cast<uint16_t*>(q_data + (head * queries + t0) * width));
      const memory k_memory(transposed(width, keys), cpu_engine(),
                            const_cast<uint16_t*>(k_data + head * keys * width));
      const memory v_memory(dense(keys, width), cpu_engine(), const_cast<uint16_t*>(v_data + head * keys * width));
      const memory s_memory(dense(rows, keys), cpu_engine(), scores.data());
      const memory o_memory(dense(rows, width), cpu_engine(), out_data + (head * queries + t0) * width);
      steps.scores.execute(stream, {{DNNL_ARG_SRC, q_memory},
                                    {DNNL_ARG_WEIGHTS, k_memory},
                                    {DNNL_ARG_DST, s_memory},
                                    {DNNL_ARG_SCRATCHPAD, scratch_memory}});
      steps.softmax.execute(stream,
                            {{DNNL_ARG_SRC, s_memory}, {DNNL_ARG_DST, s_memory}, {DNNL_ARG_SCRATCHPAD, scratch_memory}});
      steps.values.execute(stream, {{DNNL_ARG_SRC, s_memory},
                                    {DNNL_ARG_WEIGHTS, v_memory},
                                    {DNNL_ARG_DST, o_memory},
                                    {DNNL_ARG_SCRATCHPAD, scratch_memory}});
    }
    stream.wait();
  });
  return out.permute({0, 2, 1, 3}).reshape({batch, queries, heads * width});
}

}  // namespace kivo_core::models::mmdit

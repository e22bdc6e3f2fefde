#include "platform/tensor/dense_product.h"

#include <ATen/Parallel.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "platform/tensor/onednn_rows.h"

namespace kivo::tensor {

namespace {

using dnnl::memory;
using DataType = memory::data_type;

struct Product {
  dnnl::matmul primitive;
  memory::desc scratch;
};

// Products by (rows, in, columns, output row stride, bias, threads): a
// text encoder calls the same few shapes over and over; a product keeps the
// thread count it was built for (1 inside a parallel region, where oneDNN
// runs on the calling thread alone). The table is emptied when it grows
// past a bound (shapes follow prompt lengths, which a long session varies).
Product product_for(int64_t rows, int64_t in, int64_t columns, int64_t out_stride, bool with_bias) {
  static std::mutex mutex;
  static std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, bool, int>, Product> products;
  const int threads = at::in_parallel_region() ? 1 : at::get_num_threads();
  const auto key = std::make_tuple(rows, in, columns, out_stride, with_bias, threads);
  std::lock_guard lock(mutex);
  if (auto found = products.find(key); found != products.end()) return found->second;
  // The weight is read in place as the [in, columns] matrix Wᵀ (strides 1, in).
  const memory::desc source_desc({rows, in}, DataType::f32, memory::dims{in, 1});
  const memory::desc weights_desc({in, columns}, DataType::f32, memory::dims{1, in});
  const memory::desc bias_desc = with_bias ? memory::desc({1, columns}, DataType::f32, memory::dims{columns, 1})
                                           : memory::desc();
  const memory::desc result_desc({rows, columns}, DataType::f32, memory::dims{out_stride, 1});
  // Scratch memory of each call's own: oneDNN's shared one is not safe when
  // two threads multiply at once.
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::matmul::primitive_desc description(dnnl::matmul::desc(source_desc, weights_desc, bias_desc, result_desc),
                                                 attributes, onednn::cpu_engine());
  if (products.size() >= 256) products.clear();
  Product product{dnnl::matmul(description), description.scratchpad_desc()};
  products.emplace(key, product);
  return product;
}

// result[r0 : r0 + rows, c0 : c0 + columns] = source[r0 : r0 + rows] · w[c0 : c0 + columns]ᵀ (+ b).
void multiply_block(const Tensor& source, const Tensor& w, const Tensor& b, Tensor& result, int64_t r0, int64_t rows,
                    int64_t c0, int64_t columns) {
  const int64_t in = source.size(1), out = result.size(1);
  const Product product = product_for(rows, in, columns, out, b.defined());
  const auto& engine = onednn::cpu_engine();
  Tensor scratch = at::empty({static_cast<int64_t>(product.scratch.get_size()) + 1}, at::kByte);
  std::unordered_map<int, memory> arguments{
      {DNNL_ARG_SRC,
       memory({{rows, in}, DataType::f32, memory::dims{in, 1}}, engine, source.data_ptr<float>() + r0 * in)},
      {DNNL_ARG_WEIGHTS,
       memory({{in, columns}, DataType::f32, memory::dims{1, in}}, engine, w.data_ptr<float>() + c0 * in)},
      {DNNL_ARG_DST, memory({{rows, columns}, DataType::f32, memory::dims{out, 1}}, engine,
                            result.data_ptr<float>() + r0 * out + c0)},
      {DNNL_ARG_SCRATCHPAD, memory(product.scratch, engine, scratch.data_ptr())}};
  if (b.defined()) {
    arguments.emplace(DNNL_ARG_BIAS, memory({{1, columns}, DataType::f32, memory::dims{columns, 1}}, engine,
                                            b.data_ptr<float>() + c0));
  }
  dnnl::stream stream(engine);
  product.primitive.execute(stream, arguments);
  stream.wait();
}

// Below AVX-512 (where oneDNN has no bfloat16 products either) oneDNN's
// float32 products split the sums of few rows over the threads, and the
// results would change with the thread count. There the product runs as
// blocks fixed by the shape alone, one block per task on the intra-op
// threads, each block's product on its own thread: blocks of output columns
// for few rows; for many rows, blocks of whole rows (fewer, wider calls).
constexpr int64_t kRowBlock = 128;
constexpr int64_t kColumnBlock = 64;

}  // namespace

Tensor dense_linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& given_bias) {
  const std::optional<Tensor> bias = given_bias && given_bias->defined() ? given_bias : std::nullopt;
  const bool dense = x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat && weight.dim() == 2 &&
                     x.dim() >= 1 && x.size(-1) == weight.size(1) &&
                     (!bias || (bias->scalar_type() == at::kFloat && bias->dim() == 1 &&
                                bias->size(0) == weight.size(0))) &&
                     x.device().is_cpu() && weight.device().is_cpu() && !at::in_parallel_region();
  if (!dense) return bias ? at::linear(x, weight, *bias) : at::linear(x, weight);

  const int64_t in = weight.size(1), out = weight.size(0);
  const int64_t rows = in == 0 ? 0 : x.numel() / in;
  auto shape = x.sizes().vec();
  shape.back() = out;
  if (rows == 0 || in == 0) {
    Tensor empty = at::zeros({rows, out}, x.options());
    if (bias && rows > 0) empty.add_(*bias);
    return empty.view(shape);
  }
  const Tensor source = x.reshape({rows, in}).contiguous();
  const Tensor w = weight.contiguous();
  const Tensor b = bias ? bias->contiguous().view({1, out}) : Tensor();
  Tensor result = at::empty({rows, out}, x.options());

  if (!onednn::bf16_products()) {
    const int64_t row_blocks = (rows + kRowBlock - 1) / kRowBlock;
    const int64_t width = row_blocks >= 8 ? out : kColumnBlock;
    const int64_t column_blocks = (out + width - 1) / width;
    const int64_t blocks = row_blocks * column_blocks;
    // At least two tasks, so that even a single block runs inside a parallel
    // region (on one thread) rather than on all of them.
    at::parallel_for(0, std::max<int64_t>(2, blocks), 1, [&](int64_t begin, int64_t end) {
      for (int64_t block = begin; block < std::min(end, blocks); ++block) {
        const int64_t r0 = block / column_blocks * kRowBlock, c0 = block % column_blocks * width;
        multiply_block(source, w, b, result, r0, std::min(kRowBlock, rows - r0), c0, std::min(width, out - c0));
      }
    });
  } else {
    multiply_block(source, w, b, result, 0, rows, 0, out);
  }
  return result.view(shape);
}

}  // namespace kivo::tensor
